#pragma once
// The optional model records of the own JSON model document: the linear
// booster (`linear`), model shrinkage (`shrinkage`), the Boulevard record
// (`boulevard`) and the EBM record (`ebm`, with its Boulevard settings).
// Each is written as null or an object and read back from null, an object
// or an array of its values.

#include <optional>

#include "ebm/record.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/boulevard.hpp"
#include "model/model.hpp"
#include "model/shrinkage.hpp"

namespace tarnvelde::model::json {

void write_linear_model(const std::optional<LinearModel>& linear, ::tarnvelde::json::Writer& w);
void write_shrinkage(const std::optional<Shrinkage>& shrinkage, ::tarnvelde::json::Writer& w);
void write_boulevard(const std::optional<BoulevardInfo>& boulevard, ::tarnvelde::json::Writer& w);
void write_ebm(const std::optional<ebm::EbmInfo>& ebm, ::tarnvelde::json::Writer& w);

::tarnvelde::json::JsonResult<std::optional<LinearModel>> read_linear_model(::tarnvelde::json::Reader& r);
::tarnvelde::json::JsonResult<std::optional<Shrinkage>> read_shrinkage(::tarnvelde::json::Reader& r);
::tarnvelde::json::JsonResult<std::optional<BoulevardInfo>> read_boulevard(::tarnvelde::json::Reader& r);
::tarnvelde::json::JsonResult<std::optional<ebm::EbmInfo>> read_ebm(::tarnvelde::json::Reader& r);

}  // namespace tarnvelde::model::json
