#pragma once
// Generic JSON values as the program writes them: every object's keys in
// ascending byte order, whatever order the text it was read from or the
// caller that assembled it used. Safe from any thread.
#include "util/json.h"

namespace orvane {

// The value with every object's keys in ascending byte order, at any depth.
// Taken by value: a caller that moves its value in pays no copy of the
// members (answers of several megabytes go through here).
Json sorted_json(Json value);

}  // namespace orvane
