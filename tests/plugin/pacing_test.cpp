// Which frames the capture thread encodes for a host's need, against the camera's times.
#include "frame_pacing.h"
#include "test_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct pacing_case {
    const char *name;
    double camera_fps;
    double need;
    int frames;     // delivered at the camera's rate, with a little jitter
    int published;  // of them
};

class Pacer : public testing::TestWithParam<pacing_case> {};

TEST_P(Pacer, PublishesTheNeededRateOfTheCamerasFrames) {
    const pacing_case &c = GetParam();
    frame_pacer pacer;
    pacer.set_need(c.need);
    int published = 0;
    for (int i = 0; i < c.frames; ++i) {
        const double jitter = (i % 3 - 1) * 0.001;  // -1, 0, +1 ms
        const double now = 100 + i / c.camera_fps + jitter;
        if (pacer.due(now)) {
            pacer.published(now);
            ++published;
        }
    }
    EXPECT_EQ(published, c.published);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pacer,
                         testing::Values(pacing_case{"Every", 30, INPUT_FPS_ALL, 90, 90},
                                         pacing_case{"Half", 30, 15, 90, 45}, pacing_case{"OneASecond", 30, 1, 90, 3},
                                         pacing_case{"NoneButTheFirst", 30, 0, 90, 1},
                                         pacing_case{"AboveTheCamera", 10, 30, 30, 30},
                                         pacing_case{"SlowerThanOneASecond", 30, 0.5, 180, 3}),
                         testsupport::CaseName());

// A rise of the need takes the next frame, however long the idle period's turn has to go.
TEST(PacerNeed, ARiseTakesTheNextFrameAndANegativeRateChangesNothing) {
    frame_pacer pacer;
    pacer.set_need(1);
    ASSERT_TRUE(pacer.due(0));
    pacer.published(0);
    EXPECT_FALSE(pacer.due(0.033));
    pacer.set_need(-1);
    EXPECT_DOUBLE_EQ(pacer.need(), 1);
    pacer.set_need(INPUT_FPS_ALL);
    EXPECT_TRUE(pacer.due(0.066));
    pacer.published(0.066);
    pacer.set_need(1);  // back to idle: the next one a second after the last
    EXPECT_FALSE(pacer.due(0.5));
    EXPECT_TRUE(pacer.due(1.066));
}

}  // namespace
