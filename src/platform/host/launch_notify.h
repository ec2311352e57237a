#pragma once

// How a launched application tells its launcher that it has finished launching.
//
// The launcher creates a pipe, keeps the read end and lets the child inherit the write end;
// the environment variable kLaunchNotifyVariable holds that descriptor's number in decimal.
// When the application has finished launching (its window is shown) it writes the one byte
// kLaunchNotifyByte to the descriptor and closes it. A launcher that reads the byte knows the
// launch finished; end of file without the byte means the application exited or gave up.
namespace installer::host {

inline constexpr const char* kLaunchNotifyVariable = "VELMORA_LAUNCH_NOTIFY_FD";
inline constexpr char kLaunchNotifyByte = 'R';

// In the launched application: reports "finished launching" once, when a launcher asked for
// it (the variable names an open pipe), and forgets the variable so children do not inherit
// it. Returns true when the report was written.
bool NotifyFinishedLaunching();

}  // namespace installer::host
