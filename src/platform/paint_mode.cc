#include "platform/paint_mode.h"

#include <cstdlib>
#include <system_error>

#include "util/env.h"

namespace orvane::platform {
namespace {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool wants_cpu_painting(std::optional<std::string_view> cpu_painting_env, std::optional<std::string_view> software_gl_env,
                        const std::filesystem::path& dri_dir) {
  if (cpu_painting_env) return false;  // the user's choice stands
  const bool software_forced = software_gl_env && !software_gl_env->empty() && *software_gl_env != "0" &&
                               *software_gl_env != "false";
  return software_forced || !has_render_node(dri_dir);
}

void choose_paint_mode() {
  if (wants_cpu_painting(env_value(kCpuPaintingEnv), env_value(kSoftwareGlEnv), "/dev/dri")) {
    ::setenv(kCpuPaintingEnv, "1", 0);
  }
}

}  // namespace orvane::platform
