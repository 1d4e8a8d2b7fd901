#pragma once
// WebKit's processes at the program's end.
namespace orvane::platform {

// Ends the WebKit processes (web, network, GPU) this process started that
// still run: the web pages' at once, the network process, which keeps local
// storage, after a second in which it commits the pages' last writes; and
// waits a bounded while (2 s in all) for the kernel to end them.
// They end on their own only once they notice that the program has gone,
// which a web process busy with a script, or one the program left while
// starting, noticed seconds to minutes later or never. Called once the
// windows are gone; any thread.
void end_web_processes();

}  // namespace orvane::platform
