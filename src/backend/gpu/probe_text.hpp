#pragma once
// The float-addition probe's failure text for a row whose GPU sum differs
// from the CPU's.

#include <string>
#include <string_view>

namespace tarnvelde::backend::gpu {

// "the adapter {name} reassociates float additions (a probe summed to {gpu}
// instead of {cpu}); its predictions could differ from the CPU's", the sums
// in their shortest positional binary32 form.
std::string reassociation_text(std::string_view adapter, float gpu, float cpu);

}  // namespace tarnvelde::backend::gpu
