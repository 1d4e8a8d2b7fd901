#pragma once
// The desktop framework the program runs on: a GTK application with WebKit
// webviews. This header is free of GTK so that main.cc can stay so.
#include <memory>

#include "lib/run.h"

namespace orvane::platform {

// The application for this process's command line. One per process.
std::unique_ptr<AppBuilder> make_gtk_app_builder(int argc, char** argv);

}  // namespace orvane::platform
