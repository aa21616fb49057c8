// The application audio list: reading pw-dump output, the property rules, the JSON form and the
// process-list fallback when no PipeWire daemon answers.

#include "lumora/media/appaudio.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <cstdlib>

#include "lumora/core/log.hpp"
#include "lumora/testing/process.hpp"

namespace lumora::media::appaudio {
namespace {

// These tests follow application audio data from single properties, through a whole dump, to the
// JSON output and the live listing. The parser cases feed literal text and compare complete
// results, so both the filtering and the order are pinned. The last test uses the real system: it
// points PipeWire at an empty directory, starts a child process and looks for it in the list. The
// helper here dereferences the parse result unchecked, so it must be given a valid JSON object.
json::Object object(std::string_view text) { return *json::parse(text)->as_object(); }

// Numbers are accepted as non-negative integers or as strings of digits with an optional plus
// sign. A real such as 4.0 is refused even though its value is whole, and "big" is 2^64, one past
// the largest 64-bit value. In the string rules numbers turn into text, while an empty string
// counts as absent, just like null, a boolean or a missing key.
TEST(AppAudioProps, NumberAndStringRules) {
  const auto props = object(R"({"n": 42, "neg": -1, "real": 4.0, "s": "4242", "plus": "+7", "lone": "+",
      "empty": "", "bad": "12a", "big": "18446744073709551616", "t": true, "name": "Firefox", "num": 5,
      "float": 1.5, "null": null})");
  struct NumberCase {
    const char* key;
    std::optional<std::uint64_t> expected;
  };
  for (const NumberCase& c :
       {NumberCase{"n", 42}, NumberCase{"neg", std::nullopt}, NumberCase{"real", std::nullopt},
        NumberCase{"s", 4242}, NumberCase{"plus", 7}, NumberCase{"lone", std::nullopt},
        NumberCase{"empty", std::nullopt}, NumberCase{"bad", std::nullopt}, NumberCase{"big", std::nullopt},
        NumberCase{"t", std::nullopt}, NumberCase{"missing", std::nullopt}}) {
    EXPECT_EQ(number_prop(props, c.key), c.expected) << c.key;
  }
  struct StringCase {
    const char* key;
    std::optional<std::string> expected;
  };
  for (const StringCase& c :
       {StringCase{"name", "Firefox"}, StringCase{"num", "5"}, StringCase{"float", "1.5"},
        StringCase{"neg", "-1"}, StringCase{"empty", std::nullopt}, StringCase{"t", std::nullopt},
        StringCase{"null", std::nullopt}, StringCase{"missing", std::nullopt}}) {
    EXPECT_EQ(string_prop(props, c.key), c.expected) << c.key;
  }
}

// Only nodes whose media class is Stream/Output/Audio and whose pid can be found survive. Capture
// streams, sinks, ports, nodes without props or info, and array items that are not objects are
// skipped without failing the parse.
TEST(AppAudioDump, PlaybackStreamsOnly) {
  const auto dump = R"([
    {"id": 30, "type": "PipeWire:Interface:Client",
     "info": {"props": {"application.process.id": 777, "application.name": "native-app"}}},
    {"id": 31, "type": "PipeWire:Interface:Client", "info": {"props": {}}},
    {"id": 40, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "application.process.id": 100, "application.name": "Zed", "object.serial": 0, "media.name": "",
      "node.description": "Zed output"}}},
    {"id": 41, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Input/Audio",
      "application.process.id": 101, "application.name": "Recorder"}}},
    {"id": 42, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Audio/Sink",
      "application.process.id": 102}}},
    {"id": 57, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "application.process.id": "4242"}}},
    {"id": 58, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "application.name": "no pid anywhere"}}},
    {"id": 59, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "client.id": 30, "node.name": "native-node", "object.serial": 99, "media.name": "Song"}}},
    {"id": 60, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "client.id": 31, "node.name": "client without pid"}}},
    {"id": 61, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "application.process.id": 5, "application.name": 5, "object.serial": "12"}}},
    {"id": 62, "type": "PipeWire:Interface:Node", "info": {"props": {"media.class": "Stream/Output/Audio",
      "application.process.id": 100, "application.name": "Zed", "object.serial": 63}}},
    {"id": 70, "type": "PipeWire:Interface:Port", "info": {"props": {"media.class": "Stream/Output/Audio",
      "application.process.id": 103}}},
    {"id": 71, "type": "PipeWire:Interface:Node", "info": {}},
    {"id": 72, "type": "PipeWire:Interface:Node"},
    "not an object", 17
  ])";
  auto apps = parse_pw_dump(dump);
  ASSERT_TRUE(apps) << apps.error().to_string();
  // Results are sorted by name in byte order: digits, then capitals, then lower case. Node 40
  // shows that serial 0 is a real value and that an empty media.name falls back to
  // node.description. Node 59 takes pid 777 from client 30 but its name from its own node.name.
  // Node 57 has neither name nor serial, so it becomes "pid 4242" with its node id as the stream
  // id. Nodes 58 and 60 have no pid to find and drop out.
  const std::vector<AudioApp> expected = {
      {5, "5", std::nullopt, "12", true},       {100, "Zed", "Zed output", "0", true},
      {100, "Zed", std::nullopt, "63", true},  // a second stream of the same application, in dump order
      {777, "native-node", "Song", "99", true}, {4242, "pid 4242", std::nullopt, "57", true},
  };
  EXPECT_EQ(*apps, expected);
}

// The exact wording and position are part of the expectation, so a change in the JSON reader's
// messages shows up here. An empty array is a valid dump with no applications, whereas empty text
// is an error.
TEST(AppAudioDump, NotAnArrayFailsWithTheReaderText) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{"{}", "invalid type: map, expected a sequence at line 1 column 2"},
                        Case{"[1,", "EOF while parsing a value at line 1 column 3"},
                        Case{"", "EOF while parsing a value at line 1 column 0"}}) {
    auto apps = parse_pw_dump(c.text);
    ASSERT_FALSE(apps) << c.text;
    EXPECT_EQ(apps.error().to_string(), c.error) << c.text;
  }
  auto empty = parse_pw_dump("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// An unset description or stream_id loses its key instead of being written as null, but a false
// "playing" is still written. The comparison is on text, so key order counts too.
TEST(AppAudioJson, AbsentFieldsAreLeftOut) {
  EXPECT_EQ(
      json::to_json(std::vector<AudioApp>{{4242, "mpv", "Song", "57", true}, {1, "init", {}, {}, false}}),
      R"([{"pid":4242,"name":"mpv","description":"Song","stream_id":"57","playing":true},)"
      R"({"pid":1,"name":"init","playing":false}])");
}

TEST(AppAudioList, WithoutPipeWireTheProcessListAnswers) {
  lumora::testing::TempDir empty;
  // The environment has to be changed before list_audio_apps runs. The two variables cleared next
  // could otherwise direct the client to a live daemon elsewhere.
  setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);  // no PipeWire socket there
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("PIPEWIRE_REMOTE");
  // Sleeps well beyond the five-second wait below, so the process is still alive when the list is
  // taken.
  lumora::testing::Process child({"sleep", "30"});
  // Until it has exec'd, the child still carries this test's name.
  ASSERT_TRUE(lumora::testing::wait_until(
      [&] {
        // Opened afresh on each poll, so every attempt reads the current name.
        std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
      },
      std::chrono::seconds(5)));

  // Capture begins only after the child is ready, which leaves the listing call as the source of
  // the single expected record.
  log::Capture logs;
  auto apps = list_audio_apps();
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::warn);
  EXPECT_EQ(logs.records()[0].message, "pw-dump недоступен, показываем список процессов");
  EXPECT_EQ(logs.records()[0].fields.at(0).value, "pw-dump завершился с кодом 255");

  auto by_pid = [&](int pid) {
    return std::find_if(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.pid == unsigned(pid); });
  };
  // Asserted rather than expected, because the next check dereferences the iterator.
  ASSERT_NE(by_pid(child.pid()), apps.end());
  // A process-list entry knows only pid and name: there is no description or stream id, and
  // playing is false.
  EXPECT_EQ(*by_pid(child.pid()),
            (AudioApp{unsigned(child.pid()), "sleep", std::nullopt, std::nullopt, false}));
  // The calling process leaves itself out of the list.
  EXPECT_EQ(by_pid(getpid()), apps.end());
  EXPECT_TRUE(
      std::none_of(apps.begin(), apps.end(), [](const AudioApp& a) { return a.name.empty() || a.playing; }));
  // Pid breaks ties between equal names, so several processes of one program keep a stable order.
  EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(), [](const AudioApp& a, const AudioApp& b) {
    return a.name != b.name ? a.name < b.name : a.pid < b.pid;
  }));
  // Two entries with the same name and pid would be neighbours after this sort, so comparing
  // adjacent items is enough to catch them.
  for (std::size_t i = 1; i < apps.size(); ++i) EXPECT_NE(apps[i].pid, apps[i - 1].pid);

  // Looking up a stream has no process-list fallback. The child was listed a moment ago, yet the
  // call returns the pw-dump failure, with the same text that the warning carried in its first
  // field.
  auto stream = pipewire_stream_for(static_cast<std::uint32_t>(child.pid()));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().to_string(), "pw-dump завершился с кодом 255");
}

}  // namespace
}  // namespace lumora::media::appaudio
