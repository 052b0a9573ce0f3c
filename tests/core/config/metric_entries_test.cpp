/*
 * Checks how evaluation metric entries such as `ndcg@5` become metric kinds, and what each refusal
 * says. Most cases go through one helper that flattens the parse result into text, so a success
 * and an error compare against a plain string in the same table. Entries are parsed alone or as a
 * list, with a parameter record that supplies slopes, alpha lists and the distribution family.
 * That record can be filled by hand or built from an objective, which decides whether the
 * distribution metrics are available.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/metric_entries.hpp"
#include "metric/kind.hpp"
#include "error/internal.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::config {
namespace {

using metric::MetricId;
using metric::MetricKind;
using objective::DistFamily;
using testing::error_text;

// The parse outcome: the kind's name text and id, or the error's text.
std::string parse_text(std::string_view entry, const MetricParams& params = {}) {
  auto r = MetricKind::parse(entry, params);
  if (!r) return r.error().to_string();
  // The name comes back in normal form and the number is the kind's code, so `ndcg@05` gives
  // `ndcg@5#14`: the leading zero is gone and 14 stands for ndcg at whatever cutoff.
  return r->name() + "#" + std::to_string(r->code());
}

// With the default record, kinds that need alphas or a family are refused here although their
// names are known. The parameter error then names `quantile_alpha` or `expectile_alpha`, while a
// missing family is reported against `eval_metric`.
TEST(ConfigMetricEntries, EntriesAndTheirRefusals) {
  const std::string cutoff = "the `@k` cutoff must be a positive integer";
  const std::string minus = "the `-` variants of the ranking metrics are not implemented";
  const std::string rho = "the variance power `@rho` must be in [1, 2)";
  // The message quotes the entry whole, suffix included, so a user can find it in a list of
  // metrics.
  auto bad = [](std::string_view entry, std::string_view reason) {
    return "invalid parameter `eval_metric`: `" + std::string(entry) + "`: " + std::string(reason);
  };
  // The cutoff must fit 64 unsigned bits: 18446744073709551615 passes and one more is refused. A
  // trailing `-` is judged before the digits, so `map@-` gets the variant message, not the cutoff
  // one. Without an `@`, `ndcg-` is just an unknown name. Tweedie powers accept a leading plus and
  // an exponent, so `15e-1` is 1.5, but the whole suffix must be consumed, which refuses `1.5x`.
  const std::pair<std::string, std::string> cases[] = {
      {"ndcg@3", "ndcg@3#14"},
      {"ndcg@05", "ndcg@5#14"},
      {"ndcg", "ndcg#14"},
      {"map", "map#15"},
      {"pre@18446744073709551615", "pre@18446744073709551615#16"},
      {"ndcg@0", bad("ndcg@0", cutoff)},
      {"ndcg@", bad("ndcg@", cutoff)},
      {"ndcg@+3", bad("ndcg@+3", cutoff)},
      {"ndcg@x", bad("ndcg@x", cutoff)},
      {"ndcg@3@4", bad("ndcg@3@4", cutoff)},
      {"pre@18446744073709551616", bad("pre@18446744073709551616", cutoff)},
      {"ndcg@3-", bad("ndcg@3-", minus)},
      {"map@-", bad("map@-", minus)},
      {"ndcg-", "unknown metric `ndcg-`"},
      {"rmse@3", "invalid parameter `eval_metric`: `rmse@3`: `rmse` takes no `@` suffix"},
      {"foo@3", "invalid parameter `eval_metric`: `foo@3`: `foo` takes no `@` suffix"},
      {"@3", "invalid parameter `eval_metric`: `@3`: `` takes no `@` suffix"},
      {"tweedie-nloglik", "tweedie-nloglik@1.5#13"},
      {"tweedie-nloglik@1", "tweedie-nloglik@1#13"},
      {"tweedie-nloglik@1.23456789", "tweedie-nloglik@1.23457#13"},
      {"tweedie-nloglik@+1.25", "tweedie-nloglik@1.25#13"},
      {"tweedie-nloglik@15e-1", "tweedie-nloglik@1.5#13"},
      {"tweedie-nloglik@2", bad("tweedie-nloglik@2", rho)},
      {"tweedie-nloglik@abc", bad("tweedie-nloglik@abc", rho)},
      {"tweedie-nloglik@", bad("tweedie-nloglik@", rho)},
      {"tweedie-nloglik@1.5x", bad("tweedie-nloglik@1.5x", rho)},
      {"tweedie-nloglik@inf", bad("tweedie-nloglik@inf", rho)},
      {"tweedie-nloglik@nan", bad("tweedie-nloglik@nan", rho)},
      {"tweedie-nloglik@+-1.5", bad("tweedie-nloglik@+-1.5", rho)},
      {"RMSE", "unknown metric `RMSE`"},
      {"rmse ", "unknown metric `rmse `"},
      {"", "unknown metric ``"},
      {"nll", "invalid parameter `eval_metric`: `nll` scores predicted distributions and needs a `dist:*` objective"},
      {"crps", "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a `dist:*` objective"},
      {"quantile", "invalid parameter `quantile_alpha`: is required and must list at least one value"},
      {"expectile", "invalid parameter `expectile_alpha`: is required and must list at least one value"},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(parse_text(entry), want) << entry;
  // The unknown metric carries no suggestion.
  auto unknown = MetricKind::parse("rmsee", {});
  // The next lines read the error, which exists only if the parse failed, so the test has to stop
  // here otherwise.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Error::Kind::Unknown);
  EXPECT_FALSE(unknown.error().get_if<Error::Unknown>()->suggestion.has_value());
}

TEST(ConfigMetricEntries, PlainNamesAndParameterisedKinds) {
  const char* plain[] = {"rmse",          "rmsle",       "mae",         "mape",
                         "logloss",       "error",       "auc",         "aucpr",
                         "mlogloss",      "merror",      "poisson-nloglik", "gamma-nloglik",
                         "cox-nloglik",   "interval-regression-accuracy"};
  // Paired with the names by index, so both arrays must change together. The gaps belong to kinds
  // tested elsewhere, for example 13 for tweedie-nloglik and 14 to 16 for the ranking metrics.
  const int ids[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 19, 21};
  for (std::size_t i = 0; i < std::size(plain); ++i)
    EXPECT_EQ(parse_text(plain[i]), std::string(plain[i]) + "#" + std::to_string(ids[i]));

  const std::vector<double> alphas = {0.25, 0.75};
  MetricParams params;
  params.quantile_alpha = alphas;
  params.expectile_alpha = alphas;
  params.huber_slope = 2.0;
  params.aft_loss_distribution_scale = 0.5;
  params.aft_loss_distribution = AftDistribution::Logistic;
  params.family = DistFamily::Poisson;

  // Each kind picks its own field out of the one shared record and ignores the rest.
  EXPECT_EQ(MetricKind::parse("mphe", params)->slope(), 2.0);
  EXPECT_EQ(*MetricKind::parse("quantile", params)->alphas(), alphas);
  EXPECT_EQ(MetricKind::parse("expectile", params)->id(), MetricId::Expectile);
  EXPECT_EQ(*MetricKind::parse("aft-nloglik", params)->aft_params(),
            (metric::AftMetricParams{0.5, AftDistribution::Logistic}));
  EXPECT_EQ(MetricKind::parse("nll", params)->family(), DistFamily::Poisson);
  EXPECT_EQ(MetricKind::parse("crps", params)->family(), DistFamily::Poisson);
  // Only the printed name is shortened to 1.23457; the kind keeps the full double for computing.
  EXPECT_EQ(MetricKind::parse("tweedie-nloglik@1.23456789", params)->rho(), 1.23456789);
  // Zero stands for no cutoff. It can't clash with user input, because an explicit `@0` is
  // refused.
  EXPECT_EQ(MetricKind::parse("map", params)->cutoff(), 0u);
  EXPECT_EQ(parse_text("nll", params), "nll#22");
  EXPECT_EQ(parse_text("aft-nloglik", params), "aft-nloglik#20");

  // The parameter checks' own errors come back unchanged.
  params.huber_slope = 0.0;
  // The record is changed step by step and never reset, so the bad slope is still there when the
  // later entries are parsed. Their expected messages therefore also show that an entry checks
  // only the parameters it uses.
  EXPECT_EQ(parse_text("mphe", params), "invalid parameter `huber_slope`: must be > 0, got 0");
  params.aft_loss_distribution_scale = -1.0;
  EXPECT_EQ(parse_text("aft-nloglik", params), "invalid parameter `aft_loss_distribution_scale`: must be > 0, got -1");
  const std::vector<double> unsorted = {0.5, 0.2};
  params.quantile_alpha = unsorted;
  EXPECT_EQ(parse_text("quantile", params), "invalid parameter `quantile_alpha`: values must be sorted in ascending order");
}

TEST(ConfigMetricEntries, ParamsFromTheObjectiveAndListParsing) {
  objective::ObjectiveParams op;
  op.huber_slope = 0.75;
  const auto squared = objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 1.0);
  const auto gamma = objective::ObjectiveSpec::distributional(DistFamily::Gamma, DistGradient::Fisher, std::nullopt);
  // A squared error objective has no family, which is what makes `nll` and `crps` fail; a `dist:*`
  // objective passes its own family on.
  EXPECT_FALSE(MetricParams::of(op, squared).family.has_value());
  EXPECT_EQ(MetricParams::of(op, gamma).family, DistFamily::Gamma);
  EXPECT_EQ(MetricParams::of(op, squared).huber_slope, 0.75);

  const std::vector<std::string> entries = {"rmse", "ndcg@5", "mphe"};
  auto kinds = parse_eval_metric(entries, MetricParams::of(op, squared));
  ASSERT_TRUE(kinds) << error_text(kinds);
  ASSERT_EQ(kinds->size(), 3u);
  // Kinds come back in entry order, with the slope 0.75 taken from the objective's parameters.
  EXPECT_EQ((*kinds)[1], MetricKind::ranking(MetricId::Ndcg, 5));
  EXPECT_EQ((*kinds)[2], MetricKind::mphe(0.75));

  // Two entries are bad, `crps` and the miscased `Auc`. The error is about the first one in list
  // order, and the valid `rmse` before it doesn't yield a partial result.
  const std::vector<std::string> failing = {"rmse", "crps", "Auc"};
  EXPECT_EQ(error_text(parse_eval_metric(failing, MetricParams::of(op, squared))),
            "invalid parameter `eval_metric`: `crps` scores predicted distributions and needs a `dist:*` objective");
}

TEST(ConfigMetricEntries, NamesAndCutoffSuffix) {
  EXPECT_EQ(MetricKind::ranking(MetricId::Pre, 0).name(), "pre");
  EXPECT_EQ(MetricKind::ranking(MetricId::Map, 12).name(), "map@12");
  EXPECT_EQ(MetricKind::with_alphas(MetricId::Quantile, {0.5}).name(), "quantile");
  EXPECT_EQ(MetricKind::aft(1.0, AftDistribution::Normal).name(), "aft-nloglik");
  EXPECT_EQ(MetricKind::distributional(MetricId::Crps, DistFamily::Normal).name(), "crps");
  EXPECT_EQ(metric::tweedie_metric_name(1.5), "tweedie-nloglik@1.5");
  EXPECT_EQ(metric::tweedie_metric_name(1.0), "tweedie-nloglik@1");
  // The name carries six significant digits, so 1.999999 prints as 2 even though the power is
  // below 2.
  EXPECT_EQ(metric::tweedie_metric_name(1.999999), "tweedie-nloglik@2");

  // A missing suffix means no cutoff and succeeds. In the calls below, the first argument is only
  // quoted in the message, while the second is the text that is judged.
  EXPECT_EQ(*metric::parse_cutoff_suffix("ndcg", std::nullopt), 0u);
  EXPECT_EQ(*metric::parse_cutoff_suffix("ndcg@7", "7"), 7u);
  EXPECT_EQ(error_text(metric::parse_cutoff_suffix("ndcg@ 7", " 7")),
            "invalid parameter `eval_metric`: `ndcg@ 7`: the `@k` cutoff must be a positive integer");
  EXPECT_EQ(error_text(metric::parse_cutoff_suffix("pre@x-", "x-")),
            "invalid parameter `eval_metric`: `pre@x-`: the `-` variants of the ranking metrics are not implemented");

  // Relies on the ids running from 0 without holes up to the count. Each base name must map back
  // to its own id, so two ids can't share a name.
  for (std::size_t i = 0; i < metric::METRIC_ID_COUNT; ++i) {
    const auto id = static_cast<MetricId>(i);
    EXPECT_EQ(metric::metric_id_from_name(metric::metric_base_name(id)), id);
  }
  // A slope doesn't belong to rmse. Such a mismatch is a programming error, so it throws instead
  // of returning an error value.
  EXPECT_THROW(MetricKind(MetricId::Rmse, metric::Slope{1.0}), error::InternalError);
}

}  // namespace
}  // namespace tarnvelde::config
