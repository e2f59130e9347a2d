/*
 * Walks a recorded update once, adding every sleep's length and each frame's least time under the
 * given timing, while counting commands, erases, page programs and the pauses of known lengths.
 */
#include "table/lower_bound.h"

#include <algorithm>

namespace expected {

static double FrameMs(const Step& frame, const Timing& t) {
    const double r = t.roundTripMs;
    // An erase's reply waits for the erase, so its round trip overlaps it: with 1 ms and 150 ms,
    // the frame costs 150.
    if (frame.kind == kind::Erase) return std::max(r, t.eraseMs);
    if (frame.kind == kind::Program) return r + t.programMs;
    if (frame.kind == kind::Ready) return (t.notReadyAnswers + 1) * r + t.notReadyAnswers * double(ReadyPauseMs);
    return r;
}

LowerBound LowerBoundOf(const std::vector<Step>& steps, const Timing& timing) {
    LowerBound bound;
    for (const Step& step : steps) {
        if (step.type == Step::Type::Sleep) {
            bound.ms += step.ms;
            // Sleeps are told apart only by length: PauseMs counts a pause, ErasePauseMs an erase
            // run.
            bound.pauses += step.ms == PauseMs;
            bound.eraseRuns += step.ms == ErasePauseMs;
        }
        if (step.type != Step::Type::Frame) continue;
        bound.ms += FrameMs(step, timing);
        bound.commands += step.kind == kind::Mode || step.kind == kind::Speed || step.kind == kind::Ready;
        bound.sectors += step.kind == kind::Erase;
        bound.programs += step.kind == kind::Program;
    }
    return bound;
}

}  // namespace expected
