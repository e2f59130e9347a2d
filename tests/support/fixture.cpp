/*
 * Gives each test a fresh world and the helpers to inspect it. SetUp makes a temporary folder and
 * moves into it, so image files a test writes stay there, then clears the host records and program
 * state and attaches a default simulated unit. TearDown checks that no lock rule was broken and
 * every drawing context was given back, then returns to the old folder and deletes the temporary
 * one. The remaining helpers write image files, check what the unit was sent or holds, and turn
 * recorded boxes, draws, frames and events into forms that compare directly with the expected
 * ones.
 */
#include "tests/support/fixture.h"

#include <unistd.h>

#include <cstdlib>

#include "device/device_link.h"
#include "tests/support/program_state.h"
#include "tests/support/samples.h"
#include "table/stream.h"

// The folder is made and entered before the resets, so files made by the setup or the test land
// inside it. A failed ASSERT here ends SetUp early.
void UnitTest::SetUp() {
    char pattern[] = "/tmp/sorvik-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_ = here;
    ASSERT_EQ(chdir(folder_.c_str()), 0);

    host::Reset();
    ResetProgramState();
    // Every test starts with a unit attached, even one that never calls Attach itself.
    Attach();
}

// The checks run while still inside the temporary folder. The removal goes through the shell with
// the path in single quotes.
void UnitTest::TearDown() {
    EXPECT_EQ(host::LockViolations(), std::vector<std::string>{});
    EXPECT_EQ(host::OpenDrawingContexts(), 0) << "drawing contexts never given back";
    if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
    std::string remove = "rm -rf '" + folder_ + "'";
    if (std::system(remove.c_str()) != 0) ADD_FAILURE() << "cannot remove " << folder_;
}

void UnitTest::Attach(const sim::Settings& settings) {
    sim::Configure(settings, &RecordingEnvironment());
}

void UnitTest::OpenUnit(const sim::Settings& settings) {
    Attach(settings);
    OpenDevice();
    ASSERT_NE(AppState.DeviceHandle, INVALID_HANDLE_VALUE);
    host::ClearRecords();  // opening sends no frames; drop its draws and boxes
}

// The file holds ImageBytes built from the id and the payload, but only the bare payload is
// returned, so callers compare it with what the unit ends up holding.
std::vector<unsigned char> UnitTest::MakeImage(const std::string& name, const std::string& id,
                                               std::size_t size, std::uint32_t seed) {
    std::vector<unsigned char> payload = sim::SamplePayload(seed, size);
    EXPECT_TRUE(sim::WriteFileBytes(name, sim::ImageBytes(id, payload)));
    return payload;
}

// The main image is made first, then the four parts in order. ExpectFullSetWritten relies on this
// order: snapshot 0 is the main image and snapshots 1 to 4 are the parts.
UnitTest::FullSet UnitTest::MakeFullSet() {
    auto make = [this](const samples::Image& image) {
        return MakeImage(expected::Narrow(image.name), image.id, image.size, image.seed);
    };
    FullSet set;
    set.main = make(samples::FullMain);
    for (int i = 0; i < 4; ++i) set.parts[i] = make(samples::FullParts[i]);
    return set;
}

void UnitTest::ExpectFullSetWritten(const FullSet& set) const {
    const auto& snapshots = sim::WriteModeSnapshots();
    ASSERT_EQ(snapshots.size(), 5u);
    EXPECT_TRUE(RegionHolds(snapshots[0], samples::FullMain.id, set.main));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(RegionHolds(snapshots[i + 1], samples::FullParts[i].id, set.parts[i])) << i;
}

// Each box keeps its text, caption, type, owner and the image files open when it appeared, so
// comparing boxes also checks the owner window and that no image file was left open.
std::vector<expected::Box> UnitTest::BoxesShown() const {
    std::vector<expected::Box> boxes;
    for (const host::Box& box : host::Boxes()) boxes.push_back(Shown(box));
    return boxes;
}

expected::Box Shown(const host::Box& box) {
    return {box.text, box.caption, box.type, box.owner, box.openImageFiles};
}

// Draws are filtered by their y coordinate alone and keep the order in which they were drawn.
std::vector<std::wstring> UnitTest::DrawnAt(int y) const {
    std::vector<std::wstring> texts;
    for (const host::Draw& draw : host::Draws())
        if (draw.y == y) texts.push_back(draw.text);
    return texts;
}

std::vector<std::vector<BYTE>> FrameBytes() {
    std::vector<std::vector<BYTE>> frames;
    for (const sim::Frame& frame : sim::Frames()) frames.push_back(frame.Bytes());
    return frames;
}

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> bytes;
    for (int v : values) bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}

// Finds the first index where the two lists differ, and succeeds only when both lists end there.
// On failure it prints from three entries before that index to three after. A difference at 5
// shows #2 to #7, one at 1 shows #0 to #3, and a side with no entry shows (none).
testing::AssertionResult SameEvents(const std::vector<std::string>& expectedEvents) {
    const std::vector<std::string> events = host::Events();
    std::size_t at = 0;
    while (at < events.size() && at < expectedEvents.size() && events[at] == expectedEvents[at]) ++at;
    if (at == events.size() && at == expectedEvents.size()) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << events.size() << " events, " << expectedEvents.size() << " expected; first difference at " << at;
    std::size_t from = at < 3 ? 0 : at - 3;
    for (std::size_t i = from; i < at + 3; ++i) {
        failure << "\n  #" << i << " got \"" << (i < events.size() ? events[i] : "(none)") << "\"";
        failure << "  want \"" << (i < expectedEvents.size() ? expectedEvents[i] : "(none)") << "\"";
    }
    return failure;
}

namespace {

// Time, idling and bridge calls go straight to the host environment. Frames and closes become host
// events, so they appear in host::Events interleaved with the pauses, which is the sequence
// SameEvents compares.
class Recording : public sim::Environment {
public:
    DWORD Now() override { return sim::HostEnvironment().Now(); }
    void Idle() override { sim::HostEnvironment().Idle(); }
    void OnCall(const sim::Call& call) override { sim::HostEnvironment().OnCall(call); }
    void OnFrame(const sim::Frame& frame) override {
        host::NoteEvent(host::FrameEvent(frame.Bytes(), frame.Reply()));
    }
    void OnClose(const std::vector<BYTE>&) override { host::NoteEvent(host::CloseEvent); }
};

}  // namespace

// A single static instance, so the environment given to sim::Configure stays alive for the rest of
// the program.
sim::Environment& RecordingEnvironment() {
    static Recording environment;
    return environment;
}

// Keeps the calls of one operation in the order the simulated unit recorded them.
std::vector<sim::Call> CallsOf(BridgeOp op) {
    std::vector<sim::Call> calls;
    for (const sim::Call& call : sim::Calls())
        if (call.op == op) calls.push_back(call);
    return calls;
}
