/*
 * Builds the display text of an error at the moment the error is made, so a numeric code survives
 * only inside that text. Both io overloads meet in os_error_text, which formats errno values.
 */
#include "core/desktop_error.h"

#include <cstring>
#include <fmt/format.h>

namespace orvane {

std::string os_error_text(int os_error) {
  char buf[256];
  // The GNU strerror_r returns the message, which may not be in buf.
  const char* msg = strerror_r(os_error, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, os_error);
}

DesktopError DesktopError::io(int os_error) { return {DesktopErrorKind::Io, os_error_text(os_error)}; }

DesktopError DesktopError::io(const std::error_code& ec) {
  // These two categories hold errno values here. A number from another category would get an
  // unrelated system message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return io(ec.value());
  return {DesktopErrorKind::Io, ec.message()};
}

DesktopError DesktopError::blocking_ssh(int code, const std::string& msg) {
  return {DesktopErrorKind::BlockingSsh, fmt::format("[Session({})] {}", code, msg)};
}

DesktopError DesktopError::blocking_sftp(unsigned long status, const std::string& msg) {
  return {DesktopErrorKind::BlockingSsh, fmt::format("[SFTP({})] {}", status, msg)};
}

}  // namespace orvane
