// The telemetry report in-process: which models let the battery alarm judge the reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actuation/models.h"
#include "cloud/request.h"
#include "common/delay.h"
#include "common/log.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "support/control_api.h"
#include "support/part_test.h"

namespace {

struct AlarmCase {
    int model_index;  // 0: none set up (an ID whose model key is unknown)
    bool alarm;  // its lamps come on
    bool judged;  // the alarm judges the reading: its line in the log
};

void PrintTo(const AlarmCase& c, std::ostream* os) { *os << "model index " << c.model_index; }

class ReportAlarmTest : public PartTest, public ::testing::WithParamInterface<AlarmCase> {
protected:
    void SetUp() override
    {
        PartTest::SetUp();
        warn_voltage_value = 11.0;
        err_voltage_value = 10.0;
        enable_buzzer_value = false;
    }
};

// No monitor is open, so the report reads 0 V: below both thresholds, an alarm raises
// pins 20 and 16 on the models that evaluate it; with no model set up it still judges.
TEST_P(ReportAlarmTest, AlarmOnlyOnModels0101And0201)
{
    ASSERT_EQ(mosq.load(), nullptr) << "no client: nothing is published";
    if (const ModelProfile* model = model_by_index(GetParam().model_index))
        model->setup();
    const size_t mark = root.trace().size();
    control_api::set_ticks(6);
    mqtt_wirte();
    const auto writes = trace_compact(trace_ops(trace_since(root.trace(), mark), "digitalWrite"));
    const std::vector<std::string> alarm{"digitalWrite(20,1)", "digitalWrite(16,1)"};
    EXPECT_EQ(writes, GetParam().alarm ? alarm : std::vector<std::string>{});
    EXPECT_EQ(root.logged("[WARN] 换电警告"), GetParam().judged) << root.log();
    EXPECT_TRUE(root.logged("\"V:\":\"0.00\",\"I:\":\"0.00\""));
}

INSTANTIATE_TEST_SUITE_P(Models, ReportAlarmTest,
                         ::testing::Values(AlarmCase{1, true, true}, AlarmCase{2, false, false},
                                           AlarmCase{3, true, true}, AlarmCase{4, false, false},
                                           AlarmCase{5, false, false}, AlarmCase{6, false, false},
                                           // No pins to light, but the check still runs.
                                           AlarmCase{0, false, true}),
                         [](const auto& info) { return "index" + std::to_string(info.param.model_index); });

}  // namespace
