/*
 * Checks the choice of CPU painting from two environment values and a directory of graphics
 * devices, which the test builds in a temporary home.
 */
#include "platform/paint_mode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

namespace orvane::platform {
namespace {

TEST(PaintMode, CpuPaintingOnlyWhereGlCanOnlyBeSoftwareAndTheUserHasNotChosen) {
  testing::TempHome tmp;
  const auto with_gpu = tmp.path() / "with-gpu";
  const auto card_only = tmp.path() / "card-only";
  std::filesystem::create_directories(with_gpu);
  std::filesystem::create_directories(card_only);
  // Ordinary files take the place of device nodes, so only their presence and names can matter.
  std::ofstream(with_gpu / "card0").put('\n');
  std::ofstream(with_gpu / "renderD128").put('\n');
  std::ofstream(card_only / "card0").put('\n');

  struct Case {
    const char* name;
    std::optional<std::string_view> cpu_env, software_env;
    std::filesystem::path dri;
    bool cpu;
  };
  // The user's value comes first: "0" and "1" both give false, since there is nothing left to
  // decide. Next, software "1" gives true even with a render node; otherwise a missing render node
  // does.
  const Case kCases[] = {
      {"a graphics device", std::nullopt, std::nullopt, with_gpu, false},
      {"no /dev/dri at all", std::nullopt, std::nullopt, tmp.path() / "missing", true},
      {"a display card without a render node", std::nullopt, std::nullopt, card_only, true},
      {"Mesa told to use software", std::nullopt, "1", with_gpu, true},
      {"Mesa told not to", std::nullopt, "0", with_gpu, false},
      {"the user chose GPU painting", "0", std::nullopt, tmp.path() / "missing", false},
      {"the user chose CPU painting already", "1", std::nullopt, with_gpu, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wants_cpu_painting(c.cpu_env, c.software_env, c.dri), c.cpu);
  }
}

}  // namespace
}  // namespace orvane::platform
