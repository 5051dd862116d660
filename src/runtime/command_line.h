// The process's own command line, for what the host tells no plug-in.
// Host-free.
#pragma once

// 1 when the last of the words on and off on the command line is on; 0 when
// it is off, or neither is there, or the command line cannot be read.
int os_command_line_flag(const char *on, const char *off);
