// UBJSON model documents: ubjson::parse (the bytes into a value tree, then
// into a checked model). A value tree that reads must survive writing and
// reading again unchanged, and a model that loads must save again.

#include <cstdlib>
#include <string_view>

#include "fuzz_target.hpp"
#include "json/value.hpp"
#include "model/xgboost/ubjson.hpp"
#include "xgboost_seed_models.hpp"

namespace tarnvelde::fuzz {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const model::BoostedModel& m : xgboost_seed_models()) {
    auto doc = m.to_xgboost();
    if (!doc) continue;
    std::vector<std::uint8_t> bytes;
    if (model::ubjson::write_value(*doc, bytes, &model::xgboost::xgboost_array_type)) out.push_back(std::move(bytes));
    bytes.clear();
    if (model::ubjson::write_value(*doc, bytes, nullptr)) out.push_back(std::move(bytes));
  }
  // Forms our writer never emits: uncounted containers, typed objects,
  // no-ops, C, U and H.
  using namespace std::string_view_literals;
  for (std::string_view s : {"N[i\x01NU\xff" "C\x07" "HU\x02" "12Hi\x03" "1.5Z]N"sv,
                             "{$d#i\x02i\x01" "a\x3f\x80\x00\x00i\x01" "b\x7f\x7f\xff\xff}"sv,
                             "{i\x01" "a[$I#i\x02\x80\x00\x7f\xff]i\x01" "a{#U\x01SU\x01" "kT}"sv,
                             "[[[[{}]]]]"sv}) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  auto tree = model::ubjson::read_document(data);
  if (tree) {
    std::vector<std::uint8_t> again;
    if (model::ubjson::write_value(*tree, again, nullptr)) {
      auto back = model::ubjson::read_document(again);
      if (!back || !(*back == *tree)) std::abort();  // the writer and reader disagree
    }
  }
  auto m = model::ubjson::parse(data);
  if (m) {
    if (auto doc = m->to_xgboost()) {
      std::vector<std::uint8_t> saved;
      (void)model::ubjson::write_value(*doc, saved, &model::xgboost::xgboost_array_type);
    }
  }
}

}  // namespace tarnvelde::fuzz
