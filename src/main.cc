// The desktop program: the GTK application runs the program's start-up.
#include "lib/run.h"
#include "platform/gtk_app.h"

int main(int argc, char** argv) {
  // The application lives until the process ends: command threads that are
  // still running while it exits use its host.
  static orvane::AppBuilder* const builder = orvane::platform::make_gtk_app_builder(argc, argv).release();
  return orvane::run(*builder);
}
