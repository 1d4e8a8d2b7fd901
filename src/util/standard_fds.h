#pragma once
// Descriptors 0, 1 and 2 that a program's starter left closed (`cmd >&-`,
// a daemon's start). The first descriptor the program opens would take the
// lowest free number: a signalfd, a socket or a log file would then be read
// as the input or written as the output. Call it first thing in main, before
// anything opens a descriptor.
namespace orvane {

// Points each closed one of 0, 1 and 2 at /dev/null, opened so that it stays
// as useless as a closed descriptor: 0 write-only (a read fails with EBADF),
// 1 and 2 read-only (a write fails with EBADF). Those already open are left
// as they are. Which were closed: bit N set for descriptor N, so that the
// caller can tell an output the starter closed (its output not wanted) from
// one that fails.
unsigned hold_closed_standard_fds();

}  // namespace orvane
