// The whole "1A70" update with its four parts on the unit's default timing
// (round trip 1 ms, erase 150 ms a sector): its virtual time against the
// least that the update's own steps require (tests/README.md), on the
// virtual clock, so the check cannot drift with the machine's load.
#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/samples.h"
#include "tests/support/sim_timing.h"
#include "update/update_worker.h"

namespace {

namespace ex = expected;

// The least the update's own steps require, from the record they must give.
double UpdateBoundMs(const sim::Settings& s, const std::vector<unsigned char>& main,
                     const std::vector<unsigned char> (&parts)[4]) {
    ex::Stream stream;
    stream.Update(samples::FullMain.id, main, samples::PartIds, parts);
    return ex::LowerBoundOf(stream.steps, ex::TimingOf(s)).ms;
}

class UpdateSpeed : public UnitTest {};

TEST_F(UpdateSpeed, AWhole1A70UpdateTakesAtMostOnePercentOverItsBound) {
    const sim::Settings defaults;
    ASSERT_EQ(defaults.roundTripMs, 1u);
    ASSERT_EQ(defaults.eraseMs, 150u);
    const FullSet set = MakeFullSet();
    Attach(defaults);
    const double bound = UpdateBoundMs(defaults, set.main, set.parts);
    EXPECT_EQ(bound, 64327.0);  // the figure tests/README.md gives for these images

    host::SetTimeLimit(static_cast<DWORD>(2 * bound));  // a hang in virtual time ends here
    const DWORD start = host::Now();
    std::optional<int> exit;
    ASSERT_NO_THROW(exit = host::RunTrappingExit([] { UpdateWorker(nullptr); }));
    const double elapsed = host::Now() - start;
    ASSERT_EQ(exit, std::nullopt);
    EXPECT_EQ(BoxesShown(), std::vector<ex::Box>{ex::UpdateOkBox});

    EXPECT_GE(elapsed, bound);
    EXPECT_LE(elapsed / bound, 1.01) << elapsed << " ms against " << bound << " ms";
    RecordProperty("virtual_ms", static_cast<int>(elapsed));

    ExpectFullSetWritten(set);  // fast only counts when right
}

}  // namespace
