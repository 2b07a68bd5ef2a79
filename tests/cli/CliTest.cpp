// zelmora-cli run in-process on simulated meters that the tests plug,
// unplug and plug again, its output read back by Python's csv and json
// modules.

#include "CliFixture.h"
#include "cli/ExitCode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zelmora {
namespace {

using namespace std::chrono_literals;

class CliTest : public CliFixture {};

TEST_F(CliTest, OneAndThreeMetersEveryCountOnceInOrderInBothFormats) {
    Plug(3);
    for (const char* format : {"csv", "jsonl"}) {
        const std::string path = m_folder / (std::string("three.") + format);
        const Outcome three =
            Run({"log", "--count", "25", "--format", format, "--unit", "mW", "-o", path});
        EXPECT_EQ(three.exit, kExitOk) << three.err;
        EXPECT_TRUE(CheckedByPython(format, path, 3, 25, "mW")) << ReadFile(path);
        EXPECT_NE(three.err.find("75 records from 3 meters"), std::string::npos) << three.err;

        const std::string one = m_folder / (std::string("one.") + format);
        EXPECT_EQ(Run({"log", "210400102", "--count=10", "--format", format, "-o", one}).exit,
                  kExitOk);
        EXPECT_TRUE(CheckedByPython(format, one, 1, 10)) << ReadFile(one);
    }
    // Standard output, the default; the ZN meter's milliwatts become watts.
    const Outcome out = Run({"log", "210400103", "--count", "3", "--quiet"});
    EXPECT_EQ(out.err, "");
    const auto lines = Lines(out.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4],
              "time_utc,elapsed_s,meter,count,power_W,status,range,wavelength_nm");
    EXPECT_NE(out.out.find("# meter: 210400103 probe_family=ZN probe_model=ZN21 wavelength_nm=633"),
              std::string::npos)
        << out.out;
    EXPECT_NE(lines.back().find(",210400103,2,0.000"), std::string::npos) << lines.back();
}

TEST_F(CliTest, BadOptionsExitWithTheUsageBeforeAnyMeterIsTouched) {
    Plug(1);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"log", "--interval", "50ms"},
             {"log", "--interval", "2"},
             {"log", "--interval=1.5"},
             {"log", "--count", "0"},
             {"log", "--count", "-3"},
             {"log", "--count"},
             {"log", "--duration", "2 h"},
             {"log", "--averaging", "20001"},
             {"log", "--unit", "kW"},
             {"log", "--format", "xml"},
             {"log", "--all", "210400101"},
             {"log", "--append"},
             {"log", "--simulate=16"},
             {"log", "--simulate", "2"},
             {"log", "--json"},
             {"list", "--count", "3"},
             {"list", "210400101"},
             {"read", "a", "b"},
             {"read", "--quiet=yes"},
             {"log", "-x"},
             {"log", "--mqtt", "http://broker"},
             {"log", "--mqtt", "mqtt://"},
             {"log", "--mqtt", "mqtt://broker:0"},
             {"log", "--mqtt", "mqtt://broker:1883x"},
             {"log", "--mqtt", "mqtt://[::1"},
             {"log", "--mqtt", "mqtt://lab:secret@broker"},
             {"log", "--mqtt-password", "secret"},
             {"log", "--mqtt-password=secret", "--mqtt", "mqtt://broker"},
             {"log", "--mqtt-topic", "lab"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-topic", "lab/#"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-topic", "lab/"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-cafile", "/etc/hostname"},
             {"log", "--mqtt", "mqtts://broker", "--mqtt-cafile", "/nonexistent/ca.crt"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-password-file", "/etc/hostname"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-user", "u", "--mqtt-password-file",
              "/nonexistent/password"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-queue", "0"},
             {"read", "--mqtt", "mqtt://broker"},
             {"serve"},
             {"serve", "--scpi", "0"},
             {"serve", "--scpi", "65536"},
             {"serve", "--scpi", ":5025"},
             {"serve", "--scpi", "5025x"},
             {"serve", "--scpi", "5025", "210400101=0"},
             {"serve", "--scpi", "5025", "210400101=port"},
             {"serve", "--scpi", "5025", "--allow", "lab.example"},
             {"serve", "--scpi", "5025", "--allow", "10.,"},
             {"serve", "--scpi", "5025", "--count", "3"},
             {"log", "--scpi", "5025"},
             {"serve", "--scpi", "5025", "21040010"},
             {"serve", "--scpi", "5025", "210400101=5030", "210400101=5031"},
             {"log", "210400101", "210400101"},
             {"log", "--simulate=2", "210400101", "210400102", "210400101"},
             {"log", ""},
             {"log", "21040010"},
             {"log", "2104001011"},
             {"log", "21040\n101"},
             {"read", ""},
             {"read", "21040010"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-topic", "$SYS/lab"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-topic", "lab\tbench"},
             {"log", "--mqtt", "mqtt://broker", "--mqtt-topic", std::string(60001, 'a')},
         }) {
        const Outcome outcome = Run(bad);
        const std::string shown = bad.empty() ? "(nothing)" : bad.back();
        EXPECT_EQ(outcome.exit, kExitUsage) << shown;
        EXPECT_NE(outcome.err.find("Usage: zelmora-cli list"), std::string::npos) << shown;
        EXPECT_EQ(outcome.out, "") << shown;
    }
    EXPECT_EQ(m_driversMade, 0) << "no meter is touched";
    // The password is named where it can be given instead.
    EXPECT_NE(Run({"log", "--mqtt-password", "secret"}).err.find("ZELMORA_MQTT_PASSWORD"),
              std::string::npos);
    EXPECT_NE(Run({"log", "--mqtt", "mqtt://lab:secret@broker"}).err.find("--mqtt-user"),
              std::string::npos);
    EXPECT_NE(Run({"log", "--interval", "50ms"})
                  .err.find("--interval takes a time from 100ms to 1d, such as 100ms, 2s, 5min "
                            "or 3d, not '50ms'"),
              std::string::npos);

    // Each fault is named, not taken for a meter that is not there.
    const std::pair<std::vector<std::string>, std::string> named[] = {
        {{"log", "210400101", "210400101"}, "meter 210400101 is named twice"},
        {{"log", ""}, "'' is not a meter id: an id has 9 characters, not 0"},
        {{"read", "21040010"}, "'21040010' is not a meter id: an id has 9 characters, not 8"},
        {{"log", "2104001011"}, "an id has 9 characters, not 10"},
        {{"log", "21040\n101"}, "'21040\\x0a101' is not a meter id: an id is printable ASCII"},
        {{"log", "--mqtt", "mqtt://b", "--mqtt-topic", "$SYS/lab"}, "begins with $"},
        {{"log", "--mqtt", "mqtt://b", "--mqtt-topic", "lab\tbench"}, "holds a control character"},
        {{"log", "--mqtt", "mqtt://b", "--mqtt-topic", std::string(60001, 'a')},
         "is too long: 60001 bytes, at most 60000"},
    };
    for (const auto& [arguments, fault] : named) {
        const Outcome outcome = Run(arguments);
        EXPECT_NE(outcome.err.find(fault), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("not UTF-8"), std::string::npos) << outcome.err;
    }

    const Outcome help = Run({"log", "--help"});
    EXPECT_EQ(help.exit, kExitOk);
    for (const char* text :
         {"--interval TIME", "--count N", "--duration TIME", "--averaging N", "--unit UNIT",
          "--reconnect", "--simulate", "  4  the output", "--mqtt URL", "ZELMORA_MQTT_PASSWORD",
          "  5  the MQTT broker", "  6  the run ended with records the MQTT broker had not"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

TEST_F(CliTest, ListAndRead) {
    EXPECT_EQ(Run({"list"}).exit, kExitOk) << "none present is no failure";
    EXPECT_NE(Run({"list"}).err.find("try --simulate"), std::string::npos);
    EXPECT_EQ(Run({"list", "--json"}).out, "[]\n");
    EXPECT_EQ(Run({"read"}).exit, kExitFailure);

    Plug(2);
    const Outcome list = Run({"list"});
    EXPECT_EQ(list.out, "ID         FAMILY  MODEL  BACKEND    PORT\n"
                        "210400101  KV      KV50   simulated  -\n"
                        "210400102  RM      RM41   simulated  -\n");
    EXPECT_NE(Run({"list", "--json"}).out.find(R"({"id":"210400102","probe_family":"RM")"),
              std::string::npos);

    // The demo KV meter starts near 12 mW on its first range.
    const Outcome read = Run({"read", "210400101"});
    EXPECT_EQ(read.exit, kExitOk) << read.err;
    EXPECT_TRUE(read.out.ends_with(" mW\n")) << read.out;
    const Outcome inMicrowatts = Run({"read", "210400101", "--unit", "uW"});
    EXPECT_TRUE(inMicrowatts.out.ends_with(" uW\n")) << inMicrowatts.out;
    EXPECT_NE(Run({"read", "210400102", "--json"}).out.find(R"("meter":"210400102","count":0,)"),
              std::string::npos);
    EXPECT_EQ(Run({"read"}).exit, kExitFailure) << "two meters: which one?";
    EXPECT_EQ(Run({"read", "999999999"}).exit, kExitFailure);
    EXPECT_EQ(Run({"log", "999999999"}).exit, kExitFailure);
}

// Without --reconnect a lost meter is out; the others go on to their
// count, and the exit status says a meter was lost.
TEST_F(CliTest, AMeterLostWithoutReconnect) {
    Plug(2);
    const std::string path = m_folder / "lost.csv";
    std::thread unplug([&] {
        ASSERT_TRUE(WaitForRecords(path, 6));
        m_virtual->Unplug(m_ids[0]);
    });
    const Outcome outcome = Run({"log", "--count", "60", "-o", path});
    unplug.join();
    EXPECT_EQ(outcome.exit, kExitMeterLost);
    EXPECT_NE(outcome.err.find("meter 210400101 lost\n"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("; meter 210400101 lost"), std::string::npos) << "in the summary";
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("\n# meter_lost: 210400101 "), std::string::npos);
    std::size_t second = 0;
    for (const std::string& record : CsvRecords(text)) {
        second += record.find(",210400102,") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(second, 60u);
}

// With --reconnect the run waits for the same id to come back by hot-plug
// and goes on with its count: no count is missing or repeated.
TEST_F(CliTest, AMeterLostAndBackWithReconnect) {
    Plug(1);
    const std::string path = m_folder / "back.csv";
    std::thread replug([&] {
        ASSERT_TRUE(WaitForRecords(path, 5));
        m_virtual->Unplug(m_ids[0]);
        std::this_thread::sleep_for(1500ms);
        m_meters[0]->PlugInto(*m_virtual);
    });
    const Outcome outcome = Run({"log", "--count", "40", "--reconnect", "-o", path});
    replug.join();
    EXPECT_EQ(outcome.exit, kExitOk) << outcome.err;
    EXPECT_NE(outcome.err.find("meter 210400101 lost; waiting for it to come back"),
              std::string::npos);
    EXPECT_NE(outcome.err.find("meter 210400101 is back"), std::string::npos);
    const std::string text = ReadFile(path);
    const std::size_t lost = text.find("\n# meter_lost: 210400101 ");
    const std::size_t back = text.find("\n# meter_back: 210400101 ");
    EXPECT_NE(lost, std::string::npos);
    EXPECT_GT(back, lost);
    EXPECT_TRUE(CheckedByPython("csv", path, 1, 40)) << text;
}

// A stop (the program's SIGINT or SIGTERM) ends an open-ended run with
// every sample taken written and a summary that counts them.
TEST_F(CliTest, AStopWritesEverySampleTakenAndSaysHowMany) {
    Plug(2);
    const std::string path = m_folder / "stopped.jsonl";
    std::thread stop([&] {
        for (int i = 0; i < 500 && Lines(ReadFile(path)).size() < 20; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        m_stop.Request();
    });
    const Outcome outcome = Run({"log", "--format", "jsonl", "-o", path});
    stop.join();
    EXPECT_EQ(outcome.exit, kExitOk);
    const std::size_t records = Lines(ReadFile(path)).size() - 1;
    EXPECT_GE(records, 19u);
    EXPECT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_TRUE(
        outcome.err.starts_with(Format("zelmora-cli: stopped: %zu records from 2 meters", records)))
        << outcome.err;
    EXPECT_TRUE(CheckedByPython("jsonl", path, 2, 0));

    // A stop that came before the run began leaves the output as it was.
    const std::string kept = ReadFile(path);
    const Outcome late = Run({"log", "--format", "jsonl", "-o", path});
    EXPECT_EQ(late.exit, kExitOk);
    EXPECT_EQ(late.err, "zelmora-cli: stopped before the run began; nothing written\n");
    EXPECT_EQ(ReadFile(path), kept);
    EXPECT_EQ(m_meters[0]->GetCounters().starts, 1u) << "no meter was started again";
}

// Samples a link's queue had to drop before the run took them are told on
// standard error, in the summary and in the file, where they were lost.
TEST_F(CliTest, SamplesLostBeforeTheyWereTakenAreToldAndMarked) {
    Plug(1);
    m_queueCapacity = 2; // the run takes every 100 ms; 10 samples come meanwhile
    const std::string path = m_folder / "gaps.csv";
    const Outcome outcome = Run({"log", "--count", "40", "-o", path});
    EXPECT_EQ(outcome.exit, kExitOk);
    EXPECT_NE(outcome.err.find("meter 210400101: "), std::string::npos) << outcome.err;
    const std::string text = ReadFile(path);
    std::uint64_t marked = 0;
    for (const std::string& line : Lines(text)) {
        if (line.starts_with("# samples_lost: 210400101 ")) {
            marked += std::stoull(line.substr(line.rfind(' ') + 1));
        }
    }
    EXPECT_GT(marked, 0u);
    EXPECT_EQ(CsvRecords(text).size() + marked, 40u) << "every count is recorded or marked";
    EXPECT_NE(
        outcome.err.find(Format("; %llu samples lost", static_cast<unsigned long long>(marked))),
        std::string::npos)
        << outcome.err;
}

TEST_F(CliTest, AppendingKeepsTheFileAndRefusesOtherColumns) {
    Plug(1);
    const std::string path = m_folder / "kept.csv";
    ASSERT_EQ(Run({"log", "--count", "5", "--unit", "uW", "-o", path}).exit, kExitOk);
    ASSERT_EQ(Run({"log", "--count", "5", "--unit", "uW", "-o", path, "--append"}).exit, kExitOk);
    const std::string text = ReadFile(path);
    EXPECT_EQ(CsvRecords(text).size(), 10u);
    EXPECT_EQ(text.find("time_utc"), text.rfind("time_utc")) << "one header row";
    EXPECT_NE(text.find("# started_utc"), text.rfind("# started_utc")) << "two runs described";

    const Outcome other = Run({"log", "--count", "5", "-o", path, "--append"});
    EXPECT_EQ(other.exit, kExitUsage);
    EXPECT_NE(other.err.find("another --unit or --format?"), std::string::npos) << other.err;
    EXPECT_EQ(ReadFile(path), text);
}

// JSON Lines are checked as CSV is: a file of another unit or format, or
// one that is neither, is refused and left as it was.
TEST_F(CliTest, AppendingJsonLinesChecksTheFileAndRefusesWhatIsNeither) {
    Plug(1);
    const std::string path = m_folder / "kept.jsonl";
    ASSERT_EQ(Run({"log", "--count", "5", "--format", "jsonl", "--unit", "uW", "-o", path}).exit,
              kExitOk);
    ASSERT_EQ(
        Run({"log", "--count", "5", "--format", "jsonl", "--unit", "uW", "-o", path, "--append"})
            .exit,
        kExitOk);
    const std::string text = ReadFile(path);
    std::size_t runs = 0;
    std::size_t records = 0;
    for (const std::string& line : Lines(text)) {
        EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
        runs += line.starts_with("{\"program\":") ? 1 : 0;
        records += line.find("\"power_uW\":") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(records, 10u);

    const std::string csv = m_folder / "kept.csv";
    ASSERT_EQ(Run({"log", "--count", "3", "-o", csv}).exit, kExitOk);
    const std::string notes = m_folder / "notes.txt";
    std::ofstream(notes) << "alignment done at 14:02, laser warm\n";
    const std::string csvText = ReadFile(csv);
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--format", "jsonl", "--unit", "mW", "-o", path}, text},
        {{"--format", "jsonl", "-o", csv}, csvText},
        {{"--format", "jsonl", "-o", notes}, "alignment done at 14:02, laser warm\n"},
        {{"--format", "csv", "-o", notes}, "alignment done at 14:02, laser warm\n"},
        {{"--format", "csv", "--unit", "uW", "-o", path}, text},
    };
    for (const auto& [options, kept] : refused) {
        std::vector<std::string> arguments = {"log", "--count", "3", "--append"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const Outcome outcome = Run(arguments);
        EXPECT_EQ(outcome.exit, kExitUsage) << options.back() << " " << options[1];
        EXPECT_NE(outcome.err.find("another --unit or --format?"), std::string::npos)
            << outcome.err;
        EXPECT_EQ(ReadFile(options.back()), kept);
    }
}

// A file whose last line lost its LF (a run killed mid-line, an edit by
// hand): the appended run begins on a line of its own, and every byte
// already there stays.
TEST_F(CliTest, AppendingAfterALastLineWithoutItsLineEndStartsANewLine) {
    Plug(1);
    for (const char* format : {"csv", "jsonl"}) {
        const std::string path = m_folder / (std::string("cut.") + format);
        ASSERT_EQ(Run({"log", "--count", "3", "--format", format, "-o", path}).exit, kExitOk);
        std::string before = ReadFile(path);
        ASSERT_EQ(before.back(), '\n');
        before.pop_back();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << before;

        ASSERT_EQ(Run({"log", "--count", "3", "--format", format, "-o", path, "--append"}).exit,
                  kExitOk);
        const std::string after = ReadFile(path);
        ASSERT_TRUE(after.starts_with(before)) << format;
        const std::string added = after.substr(before.size());
        EXPECT_TRUE(
            added.starts_with(std::string(format) == "csv" ? "\n# program: " : "\n{\"program\":"))
            << added;
    }
}

// The time parsed from a record's ISO 8601 UTC text, in milliseconds since
// 1970.
std::int64_t UtcMs(const std::string& text) {
    std::tm time{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &time.tm_year, &time.tm_mon,
                    &time.tm_mday, &time.tm_hour, &time.tm_min, &time.tm_sec, &ms) != 7) {
        return -1;
    }
    time.tm_year -= 1900;
    time.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&time)) * 1000 + ms;
}

// Every meter's records measure elapsed_s from the run's one start, so the
// records of several meters line up: it is the time since started_utc,
// whatever the meter and however fast its samples come.
TEST_F(CliTest, ElapsedIsTheTimeSinceTheRunsStartForEveryMeter) {
    Plug(3);
    const std::string path = m_folder / "elapsed.csv";
    ASSERT_EQ(Run({"log", "--count", "20", "-o", path}).exit, kExitOk);
    const std::string text = ReadFile(path);
    const std::size_t at = text.find("# started_utc: ");
    ASSERT_NE(at, std::string::npos);
    const std::int64_t started = UtcMs(text.substr(at + 15, 24));
    ASSERT_GT(started, 0);
    const auto records = CsvRecords(text);
    ASSERT_EQ(records.size(), 60u);
    for (const std::string& record : records) {
        const std::int64_t utc = UtcMs(record.substr(0, 24));
        const double elapsed = std::stod(record.substr(25));
        EXPECT_NEAR(elapsed * 1000, static_cast<double>(utc - started), 50) << record;
    }
}

// A full disk: a message naming the cause, a status of its own, and every
// record in the file whole.
TEST_F(CliTest, AFullDiskKeepsEveryWholeRecord) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    const std::string mountPoint = m_folder / "small";
    std::filesystem::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    Plug(3);
    const std::string path = mountPoint + "/full.csv";
    const Outcome outcome = Run({"log", "-o", path});
    const std::string text = ReadFile(path);
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    EXPECT_EQ(outcome.exit, kExitWriteFailed);
    EXPECT_NE(outcome.err.find("cannot write to " + path + ": No space left on device; "),
              std::string::npos)
        << outcome.err;
    ASSERT_GT(text.size(), 8000u);
    EXPECT_EQ(text.back(), '\n');
    const auto records = CsvRecords(text);
    EXPECT_NE(outcome.err.find(Format("; %zu records written", records.size())), std::string::npos);
    for (const std::string& record : records) {
        EXPECT_EQ(std::count(record.begin(), record.end(), ','), 7) << record;
    }
}

TEST_F(CliTest, ServeFailsCleanlyOnAPortInUseAndServesForItsDuration) {
    Plug(2);
    // A port taken by someone else: said, and no meter left running.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    const Outcome busy = Run({"serve", "210400102", "--scpi", std::to_string(port)});
    EXPECT_EQ(busy.exit, kExitFailure);
    EXPECT_NE(busy.err.find("cannot listen on 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << busy.err;
    ::close(taken);

    const Outcome served =
        Run({"serve", "210400101=" + std::to_string(port), "--scpi", "1", "--duration", "300ms"});
    EXPECT_EQ(served.exit, kExitOk) << served.err;
    EXPECT_NE(
        served.err.find("meter 210400101: TCPIP::127.0.0.1::" + std::to_string(port) + "::SOCKET"),
        std::string::npos)
        << served.err;
    EXPECT_NE(served.err.find("served 1 meter"), std::string::npos) << served.err;
}

} // namespace
} // namespace zelmora
