// Method JSON, process validation, schedules and the log-noise lookup.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "diffusion/process.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion {
namespace {

using testing::error_text;

// Pins the JSON text of a diffusion method, the messages for malformed or out-of-range methods,
// and the numeric edges of the noise schedules. The two example strings serve both directions:
// values are written and compared with them, then they are read and written again. Syntax faults
// come from the reader, while bad numbers in a well-formed method are left to check_process, which
// has its own table. The schedule tests tabulate noise over a time grid and then look times up
// from log-noise values.
constexpr const char* kScoreExample =
    R"({"score":{"sde":{"variance_preserving":{"beta_min":0.1,"beta_max":20.0}},"parameterization":{"edm":{"sigma_data":1.0}},"noise_level_feature":true,"time_sampling":"uniform"}})";
// Key order, the absence of spaces and number forms such as -1.2 are all part of what is compared,
// since the test works on bytes.
constexpr const char* kFlowExample =
    R"({"flow_matching":{"path":"linear","time_sampling":{"log_noise_normal":{"mean":-1.2,"std":1.2}},"solver":"heun"}})";

TEST(DiffusionMethodJson, ExamplesRoundTripByteForByte) {
  const Method score = ScoreConfig{{SdeKind::VariancePreserving, 0.1, 20.0}, {Parameterization::Kind::Edm, 1.0}, true, {}};
  const Method flow =
      FlowMatchingConfig{{}, {TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2}, FlowSolver::Heun};
  EXPECT_EQ(write_method_json(score), kScoreExample);
  EXPECT_EQ(write_method_json(flow), kFlowExample);
  for (const char* text : {kScoreExample, kFlowExample}) {
    auto m = read_method_text(text);
    ASSERT_TRUE(m) << error_text(m);
    EXPECT_EQ(write_method_json(*m), text);
  }
  auto back = read_method_text(kScoreExample);
  // Equal text alone would not reveal a field that the writer leaves out, so the parsed value is
  // compared as well.
  EXPECT_EQ(*back, score);
}

TEST(DiffusionMethodJson, Refusals) {
  // A valid fragment shared by several cases, so that their fault lies elsewhere. It spells
  // sigma_max as the integer 20, which the accepted document further down relies on.
  const std::string base_sde = R"("sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20}})";
  struct Case {
    std::string text;
    std::string message;  // up to the position suffix
  };
  // A known variant name without content and an unknown name give different errors. A
  // configuration may also be an array read by position, so three elements are a wrong length and
  // not a wrong type. When both parameterization and time_sampling are absent, the former is the
  // one reported. A null is not taken as a number, and a repeated key is refused even if both
  // values agree.
  const Case cases[] = {
      {R"("score")", "invalid type: unit variant, expected newtype variant"},
      {R"("diffusion")", "unknown variant `diffusion`, expected `score` or `flow_matching`"},
      {R"({"score":{)" + base_sde + R"(,"parameterization":"edm","noise_level_feature":true,"time_sampling":"uniform"}})",
       "invalid type: unit variant, expected struct variant"},
      {R"({"score":{)" + base_sde + R"(,"parameterization":"noise","time_sampling":"uniform"}})",
       "missing field `noise_level_feature`"},
      {R"({"score":{)" + base_sde + R"(,"noise_level_feature":true}})", "missing field `parameterization`"},
      {R"({"score":[{"variance_exploding":{"sigma_min":0.01,"sigma_max":20}},"noise",true]})",
       "invalid length 3, expected struct ScoreConfig with 4 elements"},
      {R"({"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"rk4"}})",
       "unknown variant `rk4`, expected `euler` or `heun`"},
      {R"({"score":{"sde":{"ve":{}},"parameterization":"noise","noise_level_feature":true,"time_sampling":"uniform"}})",
       "unknown variant `ve`, expected one of `variance_exploding`, `variance_preserving`, `sub_variance_preserving`"},
      {R"({"score":{"sde":{"variance_exploding":{"sigma_min":null,"sigma_max":20}},"parameterization":"noise","noise_level_feature":true,"time_sampling":"uniform"}})",
       "invalid type: null, expected f64"},
      {R"({"flow_matching":{"path":"linear","path":"linear","time_sampling":"uniform","solver":"heun"}})",
       "duplicate field `path`"},
  };
  for (const Case& c : cases) {
    const std::string got = error_text(read_method_text(c.text));
    // Only the start of the message is matched, because the error goes on with a position whose
    // column differs from case to case.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
    // None of the texts contains a newline, so the reported line is 1 throughout.
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
  // Accepted: an unknown member anywhere in a configuration, {"noise": null},
  // integers for numbers.
  auto ok = read_method_text(R"({"score":{"note":[1,{"x":2}],)" + base_sde +
                             R"(,"parameterization":{"noise":null},"noise_level_feature":false,"time_sampling":"uniform"}})");
  ASSERT_TRUE(ok) << error_text(ok);
  // The integer 20 from the shared fragment must arrive as the double 20.0.
  EXPECT_EQ(std::get<ScoreConfig>(*ok).sde.hi, 20.0);
  EXPECT_EQ(std::get<ScoreConfig>(*ok).parameterization.kind, Parameterization::Kind::Noise);
  // A second member after the configuration is refused.
  EXPECT_FALSE(read_method_text(std::string(kFlowExample).insert(std::string(kFlowExample).size() - 1, R"(,"x":1)")));
}

TEST(DiffusionMethodJson, InfiniteNumberWritesNullAndIsRefused) {
  // JSON has no notation for infinity, so the writer puts null in its place, and the reader
  // refuses null where it wants a number. A method with an infinite bound therefore fails on
  // reading instead of coming back with a different value.
  const Method m = ScoreConfig{{SdeKind::VarianceExploding, 0.01, std::numeric_limits<double>::infinity()}, {}, false, {}};
  const std::string text = write_method_json(m);
  EXPECT_NE(text.find("\"sigma_max\":null"), std::string::npos) << text;
  EXPECT_FALSE(read_method_text(text));
}

// Builds a variance-exploding score method without the noise-level column, so a table row spells
// out only the bounds and whatever else it tests.
Method ve(double lo, double hi, Parameterization p = {}, TimeSampling ts = {}) {
  return ScoreConfig{{SdeKind::VarianceExploding, lo, hi}, p, false, ts};
}

TEST(DiffusionProcessCheck, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Method method;
    std::string expected;
  };
  // Bounds must be positive and strictly increasing, so equal ones fail. The pair 1e-300 and 1e300
  // meets both rules, yet their ratio of 1e600 is beyond a double, and the schedule check catches
  // it. A sigma_data of 1e-200 is reported as 0 because its square, 1e-400, underflows. For
  // log-normal times the spread must be positive, while the mean need only be finite, so -1.2
  // passes.
  const Case cases[] = {
      {ve(1, 1), "invalid parameter `sde`: the minimum (1) must be below the maximum (1)"},
      {ve(0, 1), "invalid parameter `sde`: must be > 0, got 0"},
      {ScoreConfig{{SdeKind::VariancePreserving, 20, 0.1}, {}, false, {}},
       "invalid parameter `sde`: the minimum (20) must be below the maximum (0.1)"},
      {ve(1e-300, 1e300), "invalid parameter `sde`: the schedule's noise scale or drift is zero or overflows on [1e-5, 1]"},
      {ve(0.01, 20, {Parameterization::Kind::Edm, 1e-200}), "invalid parameter `sigma_data`: must be > 0, got 0"},
      {ve(0.01, 20, {}, {TimeSampling::Kind::LogNoiseNormal, 0.0, 0.0}),
       "invalid parameter `time_sampling`: must be > 0, got 0"},
      {ve(0.01, 20, {}, {TimeSampling::Kind::LogNoiseNormal, nan, 1.0}),
       "invalid parameter `time_sampling`: mean must be finite, got NaN"},
      {FlowMatchingConfig{{FlowPath::Kind::VariancePreserving, 0.1, 0.05}, {}, FlowSolver::Euler},
       "invalid parameter `path`: the minimum (0.1) must be below the maximum (0.05)"},
      {ve(0.01, 20, {Parameterization::Kind::Edm, 1.0}), "<ok>"},
      {FlowMatchingConfig{{FlowPath::Kind::Trigonometric}, {}, FlowSolver::Heun}, "<ok>"},
      {FlowMatchingConfig{{FlowPath::Kind::Linear}, {TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2}, FlowSolver::Euler},
       "<ok>"},
  };
  for (const Case& c : cases) {
    const Status s = check_process(c.method);
    // The method's JSON is printed on failure, since the cases have no names of their own.
    EXPECT_EQ(s ? std::string("<ok>") : s.error().to_string(), c.expected) << write_method_json(c.method);
  }
}

TEST(DiffusionSchedules, FixedValues) {
  // At t = 1e-5 this is sin(pi/2 * t): the angle is 1.5707963267949e-05 and the cubic term takes
  // off about 6.5e-16, giving the digits shown. The comparison is exact, so rewriting the formula
  // may fail it through rounding alone.
  EXPECT_EQ(flow_coefficients({FlowPath::Kind::Trigonometric}, kTimeMin).sigma, 1.5707963267303003e-05);
  const NoiseTable table = noise_table(ve(0.01, 20));
  EXPECT_EQ(table.grid[0], 1e-5);
  EXPECT_EQ(table.grid[1023], 1.0);
  // The 1024 points span 1e-5 to 1 in 1023 gaps, and (1 - 1e-5) / 1023 is about 0.000977507, which
  // the first gap matches.
  EXPECT_EQ(table.grid[1] - table.grid[0], 0.0009775073313782992);
  // VP path's signal variance is the square root of the VP sde's.
  const double t = 0.37;
  const double abar = flow_coefficients({FlowPath::Kind::VariancePreserving, 0.1, 20.0}, t).alpha;
  const double m = score_coefficients({SdeKind::VariancePreserving, 0.1, 20.0}, t).m;
  // Both coefficients are amplitudes, so their squares are the variances. If the path's variance
  // is the root of the other, its square, abar to the fourth power, equals m squared. The
  // tolerance absorbs rounding on the two routes.
  EXPECT_NEAR(abar * abar * abar * abar, m * m, 1e-15);
}

TEST(DiffusionSchedules, TimeForLogNoiseEdges) {
  const NoiseTable table = noise_table(ve(0.01, 20));
  // Looking up a tabulated end value returns the grid time exactly, with no interpolation error.
  EXPECT_EQ(time_for_log_noise(table.log_noise, table.grid, table.log_noise[0]), table.grid[0]);
  EXPECT_EQ(time_for_log_noise(table.log_noise, table.grid, table.log_noise[1023]), 1.0);
  // A value halfway between two entries must give a time strictly between their grid times, which
  // a nearest-entry lookup would not.
  const double mid = 0.5 * (table.log_noise[100] + table.log_noise[101]);
  const double got = time_for_log_noise(table.log_noise, table.grid, mid);
  EXPECT_GT(got, table.grid[100]);
  EXPECT_LT(got, table.grid[101]);

  std::array<double, NoiseTable::kSize> flat = table.log_noise;
  // Two equal entries make an interval of zero width, where plain interpolation would divide zero
  // by zero. The lookup gives the interval's upper time, grid[1], instead.
  flat[1] = flat[0];
  EXPECT_EQ(time_for_log_noise(flat, table.grid, flat[0]), table.grid[1]);
  // A value below the table is held to the first interval rather than extrapolated, and on the
  // flat table it ends at the same grid[1].
  EXPECT_EQ(time_for_log_noise(flat, table.grid, flat[0] - 5.0), table.grid[1]);
}

}  // namespace
}  // namespace tarnvelde::diffusion
