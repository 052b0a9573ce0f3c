/*
 * Builds the GPU copy of a trained model. The shared-pointer from_model does the work: it obtains
 * the process-wide context, runs the refusals, lays the trees out in host memory and uploads four
 * buffers in one scoped step. The first failure ends the build and is returned as the error, so a
 * forest object exists only with all its buffers filled.
 */
#include "backend/gpu/forest.hpp"

#include <span>
#include <utility>

#include "backend/gpu/context.hpp"
#include "backend/gpu/forest_layout.hpp"

namespace tarnvelde::backend::gpu {

Result<std::shared_ptr<const GpuForest>> GpuForest::from_model(std::shared_ptr<const model::BoostedModel> model) {
  auto context = GpuContext::global();
  if (!context) return fail(std::move(context.error()));
  const GpuContext& ctx = **context;
  if (ctx.probe_failure) return fail(Error::gpu(*ctx.probe_failure));
  // Must pass before the layout, which has no form for the refused models. The pointer is
  // dereferenced here, so callers must hand in a non-null model.
  if (auto ok = check_forest_model(*model); !ok) return fail(std::move(ok.error()));

  ForestLayout layout = lay_out_forest(*model);
  auto buffers = run_scoped_step(ctx, "uploading the forest", [&]() -> Result<ForestBuffers> {
    ForestBuffers out;
    auto nodes = upload_buffer(ctx, "forest nodes", std::span<const tree::compact::CompactNode>(layout.nodes));
    if (!nodes) return fail(std::move(nodes.error()));
    out.nodes = std::move(*nodes);
    // Taken straight from the model rather than the layout, because tree weights change leaf
    // values and leave category sets as they are.
    auto categories =
        upload_buffer(ctx, "forest categories", std::span<const std::uint32_t>(model->compact_forest().categories));
    if (!categories) return fail(std::move(categories.error()));
    out.categories = std::move(*categories);
    auto leaf_vectors = upload_buffer(ctx, "forest leaf vectors", std::span<const float>(layout.leaf_vectors));
    if (!leaf_vectors) return fail(std::move(leaf_vectors.error()));
    out.leaf_vectors = std::move(*leaf_vectors);
    auto trees = upload_buffer(ctx, "forest trees", std::span<const PTree>(layout.trees));
    if (!trees) return fail(std::move(trees.error()));
    out.trees = std::move(*trees);
    return out;
  });
  if (!buffers) return fail(std::move(buffers.error()));
  // Releases the host copies of nodes, leaf vectors and tree records, which nothing below reads.
  layout = ForestLayout{};
  // The model is moved only here, since the upload step above still reads it through the same
  // pointer.
  return std::make_shared<const GpuForest>(std::move(model), &ctx, std::move(*buffers));
}

Result<std::shared_ptr<const GpuForest>> GpuForest::from_model(const model::BoostedModel& model) {
  // The copy gives the forest its own model, so later changes to the caller's object do not reach
  // it.
  return from_model(std::make_shared<const model::BoostedModel>(model));
}

}  // namespace tarnvelde::backend::gpu
