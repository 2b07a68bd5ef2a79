// The MQTT sink on its own: the broker's address as the operator writes
// it, meter ids as topic levels, and the bounded queue against a real
// broker that goes away: the newest records wait, the oldest go and are
// counted, and what never reached the broker is told at the end.

#include "publish/MqttSink.h"
#include "support/MqttBroker.h"

#include <gtest/gtest.h>
#include <random>

namespace zelmora {
namespace {

using namespace std::chrono_literals;

TEST(BrokerAddressTest, WhatTheOperatorWritesAndWhatIsRefused) {
    struct Case {
        const char* text;
        bool tls;
        const char* host;
        int port;
    };
    for (const Case& good : {Case{"mqtt://broker", false, "broker", 1883},
                             Case{"mqtts://broker.lab.example/", true, "broker.lab.example", 8883},
                             Case{"mqtt://10.1.2.3:1884", false, "10.1.2.3", 1884},
                             Case{"mqtts://[::1]:18883", true, "::1", 18883},
                             Case{"mqtt://[fe80::1]", false, "fe80::1", 1883}}) {
        BrokerAddress address;
        EXPECT_EQ(ParseBrokerAddress(good.text, address), "") << good.text;
        EXPECT_EQ(address.tls, good.tls) << good.text;
        EXPECT_EQ(address.host, good.host) << good.text;
        EXPECT_EQ(address.port, good.port) << good.text;
    }
    BrokerAddress v6;
    ParseBrokerAddress("mqtts://[::1]", v6);
    EXPECT_EQ(v6.Url(), "mqtts://[::1]:8883");

    for (const char* bad : {"broker", "tcp://broker:1883", "mqtt://", "mqtt://:1883",
                            "mqtt://broker:", "mqtt://broker:0", "mqtt://broker:65536",
                            "mqtt://broker:-1", "mqtt://broker:18x", "mqtt://broker/lab",
                            "mqtt://[::1", "mqtt://[::1]x", "mqtt://bro ker", "MQTT://broker"}) {
        BrokerAddress address;
        EXPECT_NE(ParseBrokerAddress(bad, address), "") << bad;
    }
    BrokerAddress address;
    EXPECT_NE(ParseBrokerAddress("mqtt://lab:secret@broker", address).find("--mqtt-user"),
              std::string::npos)
        << "credentials in the address are refused and the right way named";
}

// A meter id is one level of the topic whatever it holds, and a topic for
// the records has neither wildcards nor an empty last level.
TEST(MqttTopicTest, MeterIdsStayOneLevelAndTopicsAreChecked) {
    EXPECT_EQ(CMqttSink::TopicLevel("210400101"), "210400101");
    EXPECT_EQ(CMqttSink::TopicLevel("21/04+0#1"), "21_04_0_1");
    EXPECT_EQ(CMqttSink::TopicLevel(std::string("a\0b\n", 4)), "a_b_");
    EXPECT_EQ(CMqttSink::TopicLevel(""), "_");
    // Whatever bytes a device sends as its id, the topic is one a broker
    // takes: a single level of valid UTF-8.
    EXPECT_EQ(CMqttSink::TopicLevel("2104\xc3\xa9\xff\xfe"
                                    "1"),
              "2104____1");
    for (int byte = 0; byte < 256; ++byte) {
        const std::string level = CMqttSink::TopicLevel(std::string(1, static_cast<char>(byte)));
        EXPECT_EQ(CMqttSink::CheckTopic("lab/" + level), "") << byte;
        EXPECT_EQ(level.find('/'), std::string::npos) << byte;
    }

    EXPECT_EQ(CMqttSink::CheckTopic("zelmora/bench-3"), "");
    EXPECT_EQ(CMqttSink::CheckTopic("labor/prüfstand"), "");
    for (const std::string& bad : std::vector<std::string>{"", "lab/+", "lab/#", "lab/", "lab\xff",
                                                           std::string("a\0b", 3)}) {
        EXPECT_NE(CMqttSink::CheckTopic(bad), "") << bad;
    }
    // What is wrong is named: a broker's own topics, where every record
    // would be dropped; a control character; a length.
    EXPECT_EQ(CMqttSink::CheckTopic("$SYS/lab"),
              "begins with $, which brokers keep for their own topics");
    EXPECT_EQ(CMqttSink::CheckTopic("lab/$bench"), "");
    for (const std::string& control : {std::string("lab\tx"), std::string("lab\x7f"),
                                       std::string("lab/\xc2\x85"), std::string("a\0b", 3)}) {
        EXPECT_EQ(CMqttSink::CheckTopic(control), "holds a control character") << control;
    }
    EXPECT_EQ(CMqttSink::CheckTopic(std::string(60000, 'a')), "");
    EXPECT_EQ(CMqttSink::CheckTopic(std::string(70000, 'a')),
              "is too long: 70000 bytes, at most 60000");
    EXPECT_EQ(CMqttSink::CheckTopic("lab\xff"), "is not UTF-8 text");
}

class MqttSinkTest : public ::testing::Test {
protected:
    MqttSinkTest() {
        std::random_device random;
        m_folder = std::filesystem::temp_directory_path() /
                   ("zelmora-publish-" + std::to_string(random()));
    }
    ~MqttSinkTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    static std::vector<Record> Records(int first, int count) {
        std::vector<Record> records;
        for (int i = first; i < first + count; ++i) {
            records.push_back({.utcTime = std::chrono::system_clock::now(),
                               .elapsedMs = static_cast<std::uint64_t>(i + 1) * 100,
                               .meter = "210400101",
                               .count = i,
                               .power = 0.012,
                               .range = 0,
                               .wavelength = 1064});
        }
        return records;
    }

    MqttSettings Settings(const CTestBroker& broker, std::size_t queue) {
        MqttSettings settings;
        EXPECT_EQ(ParseBrokerAddress(broker.Url(), settings.broker), "");
        settings.topic = "lab/bench1";
        settings.clientId = "sink";
        settings.queueCapacity = queue;
        settings.endWait = 500ms;
        return settings;
    }

    static bool WaitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    std::filesystem::path m_folder;
    const RunMetadata m_metadata{.program = "test", .meters = {{"210400101", "KV", "KV50", 1064}}};
};

// While the broker is away the newest records wait and the oldest go,
// each one counted; back, it receives the ones that waited, in order, and
// the count of the others.
TEST_F(MqttSinkTest, ABrokerAwayGetsTheNewestRecordsAndTheCountOfTheRest) {
    CTestBroker broker(m_folder / "broker");
    ASSERT_TRUE(broker.Start());
    CTestSubscriber subscriber(broker.Port(), {.persistent = true, .clientId = "dashboard"});
    ASSERT_TRUE(subscriber.Subscribe("lab/bench1/#"));
    CMqttSink sink(Settings(broker, 10));
    ASSERT_TRUE(sink.Connect()) << sink.Error();
    sink.Begin(m_metadata);

    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !sink.Counts().connected; }));
    for (int first = 0; first < 100; first += 25) {
        sink.Write(Records(first, 25));
    }
    PublishCounts counts = sink.Counts();
    EXPECT_EQ(counts.dropped, 90u);
    EXPECT_EQ(counts.waiting, 10u);

    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitUntil([&] { return sink.Counts().delivered == 10; }));
    sink.End();
    counts = sink.Counts();
    EXPECT_EQ(counts.delivered, 10u);
    EXPECT_EQ(counts.undelivered, 0u);

    ASSERT_TRUE(subscriber.WaitFor([&](const auto& messages) {
        std::vector<std::int64_t> received;
        for (const auto& message : messages) {
            if (message.topic == "lab/bench1/210400101") {
                const auto at = message.payload.find("\"count\":");
                received.push_back(std::stoll(message.payload.substr(at + 8)));
            }
        }
        std::vector<std::int64_t> newest(10);
        std::iota(newest.begin(), newest.end(), 90);
        return received == newest;
    })) << broker.Log();
    EXPECT_EQ(subscriber.Last("lab/bench1/210400101/dropped"), "90");
    EXPECT_TRUE(subscriber.WaitFor([](const auto& messages) {
        return CTestSubscriber::Last(messages, "lab/bench1") == "offline";
    }));
}

// Records that never reached the broker by the end are counted as such,
// not as delivered, and the reason is kept.
TEST_F(MqttSinkTest, RecordsTheBrokerNeverTookAreToldAtTheEnd) {
    CTestBroker broker(m_folder / "broker");
    ASSERT_TRUE(broker.Start());
    CMqttSink sink(Settings(broker, 1000));
    ASSERT_TRUE(sink.Connect()) << sink.Error();
    sink.Begin(m_metadata);
    sink.Write(Records(0, 5));
    ASSERT_TRUE(WaitUntil([&] { return sink.Counts().delivered == 5; }));
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !sink.Counts().connected; }));
    sink.Write(Records(5, 20));
    sink.End();
    const PublishCounts counts = sink.Counts();
    EXPECT_EQ(counts.delivered, 5u);
    EXPECT_EQ(counts.undelivered, 20u);
    EXPECT_EQ(counts.dropped, 0u);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_EQ(sink.Error(), "Connection refused");
}

} // namespace
} // namespace zelmora
