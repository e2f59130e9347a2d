// The simulated unit's settings as text, one "key = value" a line:
//   devices = 2025,1999        serial strings in index order (empty: none attached)
//   round_trip_ms = 1          erase_ms = 150      program_ms = 0     late_by_ms = 2500
//   not_ready_answers = 0      (-1: never ready)   flash_fill = 255
//   fault = program:100:no_reply   (kind:occurrence:fault; kind "frame" counts all)
//       Frames are counted as the program writes them, a write that fails
//       included. On that frame: no_reply, late_reply, wrong_reply,
//       short_read, stuck_busy, wrong_status, drop_program (table/frames.h), and
//       write_fails: its write fails, so the unit never gets it. Lasting
//       faults begin with the first library call after the frame's reply has
//       been read and last to the end: bridge_lost_after, every call fails
//       (the cable pulled, the unit's power gone); writes_fail_after, every
//       write fails; checks_fail_after, every receive-queue check fails.
//       mode:5:bridge_lost_after = the cable pulled right after the fifth
//       mode frame, the write mode before a "1A70" update's first ready query.
//   call_fault = 7:12              (ordinal:call; call 0 = every call)
//   output = <folder>              where the DLL writes its flash dumps and trace
//   replay = <trace>               answer as the run recorded in this field trace did
#pragma once
#include <string>

#include "sim/sim.h"

namespace sim {

struct SettingsFile {
    Settings settings;
    std::string output;
    std::string replay;  // the trace to answer as, when given
    std::string error;  // empty when every line was understood
};

SettingsFile ParseSettings(const std::string& text);

}  // namespace sim
