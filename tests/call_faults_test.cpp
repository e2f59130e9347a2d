// The simulated unit's faults that fail library calls, as its settings name
// them: a frame's own write, or from the first call after a frame's reply
// has been read on, every call (a pulled cable), every write or every
// receive-queue check. Driven through the program's own exchange.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/device_link.h"
#include "sim/settings_file.h"
#include "tests/support/fixture.h"

namespace {

namespace ex = expected;

const ex::Frame ModeFrame = ex::ControllerFrame(ex::Normal);

class CallFaults : public UnitTest {
protected:
    void OpenWith(const std::string& settings) {
        sim::SettingsFile file = sim::ParseSettings(settings);
        ASSERT_EQ(file.error, "");
        OpenUnit(file.settings);
    }
    static BOOL Exchange() {
        BYTE reply = 0;
        return ExchangeCommand(&reply, ModeFrame.data(), 1, static_cast<DWORD>(ModeFrame.size()));
    }
};

// The named frame's own exchange goes through; every call after it of the
// operations the fault names fails, the close included, and no other does.
TEST_F(CallFaults, ALastingFaultBeginsOnceTheFramesReplyIsRead) {
    using Op = BridgeOp;
    const struct Case {
        const char* fault;
        std::vector<Op> failing;
        ex::Box box;  // of the first exchange after the frame
    } cases[] = {
        {"mode:2:bridge_lost_after",
         {Op::CountDevices, Op::GetDeviceString, Op::Open, Op::Close, Op::Read, Op::Write, Op::Flush,
          Op::CheckRxQueue},
         ex::QueueFailedBox},
        {"mode:2:writes_fail_after", {Op::Write}, ex::SendFailedBox},
        {"mode:2:checks_fail_after", {Op::CheckRxQueue}, ex::QueueFailedBox},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        OpenWith(std::string("fault = ") + c.fault + "\n");
        EXPECT_EQ(Exchange(), TRUE);
        EXPECT_EQ(Exchange(), TRUE);  // the second mode frame: answered, and its reply read
        EXPECT_EQ(sim::FailedCalls(), 0);
        const std::size_t before = sim::Calls().size();
        EXPECT_EQ(Exchange(), FALSE);
        EXPECT_EQ(Exchange(), FALSE);
        CloseDevice();
        const bool lost = c.failing.size() > 1;
        std::vector<ex::Box> boxes{c.box, c.box};
        if (lost) boxes.push_back(ex::CloseFailedBox);
        EXPECT_EQ(BoxesShown(), boxes);
        EXPECT_EQ(sim::Frames().size(), 2u);  // nothing more reached the unit
        EXPECT_EQ(sim::DeviceOpen(), lost);   // a close that fails leaves it as it was
        const std::vector<sim::Call>& calls = sim::Calls();
        ASSERT_GT(calls.size(), before);
        for (std::size_t i = before; i < calls.size(); ++i) {
            const bool named = std::count(c.failing.begin(), c.failing.end(), calls[i].op) > 0;
            EXPECT_EQ(calls[i].failed, named) << "call " << i << ", ordinal " << OrdinalOf(calls[i].op);
        }
    }
}

// A frame's own write fails once; frames are counted as the program writes
// them, so the next one is the next of its kind, and a fault on it lands there.
TEST_F(CallFaults, AFailingWriteCountsAsTheFrameItCarried) {
    OpenWith("fault = mode:2:write_fails\nfault = mode:3:no_reply\n");
    EXPECT_EQ(Exchange(), TRUE);
    EXPECT_EQ(Exchange(), FALSE);  // its write failed
    EXPECT_EQ(Exchange(), FALSE);  // the third mode frame: never answered
    EXPECT_EQ(Exchange(), TRUE);
    EXPECT_EQ(BoxesShown(), std::vector<ex::Box>{ex::SendFailedBox});
    ASSERT_EQ(sim::Frames().size(), 3u);
    EXPECT_EQ(sim::Frames()[1].fault, sim::Fault::NoReply);
    EXPECT_EQ(sim::FailedCalls(), 1);
    EXPECT_EQ(CallsOf(BridgeOp::Write).size(), 4u);
    EXPECT_TRUE(CallsOf(BridgeOp::Write)[1].failed);
    CloseDevice();
}

}  // namespace
