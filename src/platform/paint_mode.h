#pragma once
// How WebKit paints the pages. It paints through OpenGL by default; on a
// machine with no graphics device (a virtual machine, a remote desktop, a
// container) that GL is Mesa's software renderer, which compiles a shader
// for each kind of drawing and keeps textures in main memory: the same
// pixels as WebKit's own CPU painting, at a higher cost. Measured here on
// the home view: 44 MiB more in the web process than CPU painting.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::platform {

// WebKit's switch for CPU painting, read by its web processes at their start.
inline constexpr char kCpuPaintingEnv[] = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// Mesa's switch that forces its software renderer.
inline constexpr char kSoftwareGlEnv[] = "LIBGL_ALWAYS_SOFTWARE";

// True when WebKit should paint on the CPU: the user has not chosen either
// way, and GL can only be software here (Mesa told so, or `dri_dir` has no
// render node of a graphics device).
bool wants_cpu_painting(std::optional<std::string_view> cpu_painting_env, std::optional<std::string_view> software_gl_env,
                        const std::filesystem::path& dri_dir);

// Sets kCpuPaintingEnv for the web processes still to start when
// wants_cpu_painting says so (the environment, /dev/dri). Called before the
// first web view.
void choose_paint_mode();

}  // namespace orvane::platform
