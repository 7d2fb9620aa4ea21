// Connection settings, registration files and the consumer configuration: no broker.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "model/value_format.h"
#include "stream/connection_settings.h"
#include "stream/fink_client.h"
#include "stream/fink_credentials.h"
#include "stream/kafka_alert_consumer.h"
#include "tests/support/test_support.h"

namespace pelorn {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

TEST(NormalizeTopics, SplitsAtRunsOfSeparatorsAndTrims) {
    using V = std::vector<std::string>;
    // Comma, semicolon and line break all separate. The ";;" and "\n\n" runs give no empty names,
    // and the "\r" before the last line break ends up in neither "d" nor "e".
    EXPECT_EQ(normalize_topics("a, b;;c\n\n d ,\r\ne"), (V{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(normalize_topics(" b , a , b "), (V{"b", "a", "b"}));  // order and duplicates stay
    EXPECT_EQ(normalize_topics("topic one"), (V{"topic one"}));      // blanks inside are not separators
    EXPECT_TRUE(normalize_topics("").empty());
    // Separators and blanks alone give an empty list, not a list holding one empty name, so
    // callers can test for "no topics" with empty().
    EXPECT_TRUE(normalize_topics(" ,;\n ;, ").empty());
}

// Three kinds of input become the standard topic: a ZTF topic in any letter case, the LSST
// candidates topic, and a blank text. Other names come back with only their outer blanks removed.
TEST(SanitizeLsstTopic, RepairsTopicsThatCannotWorkOnTheLsstServer) {
    const std::string standard = "fink_uniform_sample_lsst";
    // The replacement is tied to the head of the fallback list, so reordering that list fails
    // here.
    EXPECT_EQ(LSST_FALLBACK_TOPICS.front(), standard);
    EXPECT_EQ(_sanitize_lsst_topic("fink_sso_ztf_candidates_ztf"), standard);
    EXPECT_EQ(_sanitize_lsst_topic("FINK_SSO_ZTF_CANDIDATES_ZTF"), standard);
    EXPECT_EQ(_sanitize_lsst_topic("fink_sso_lsst_candidates_lsst"), standard);
    EXPECT_EQ(_sanitize_lsst_topic("   "), standard);
    EXPECT_EQ(_sanitize_lsst_topic("  fink_in_tns_lsst \t"), "fink_in_tns_lsst");
    // A name that is not known passes through unchanged: the repair replaces particular bad names
    // and is not a list of permitted ones.
    EXPECT_EQ(_sanitize_lsst_topic("my_private_topic"), "my_private_topic");
}

TEST(DefaultConfig, HoldsTheBrokerEndpoints) {
    EXPECT_EQ(DEFAULT_CONFIG["ztf"].server, "kafka-ztf.fink-broker.org:24499");
    // This ZTF default is also a name that the LSST repair above replaces, so carrying it over to
    // an LSST query yields fink_uniform_sample_lsst.
    EXPECT_EQ(DEFAULT_CONFIG["ztf"].topic, "fink_sso_ztf_candidates_ztf");
    EXPECT_EQ(DEFAULT_CONFIG["lsst"].server, "kafka-lsst.fink-broker.org:24499");
    EXPECT_EQ(DEFAULT_CONFIG["lsst"].topic, "fink_uniform_sample_lsst");
    EXPECT_EQ(LSST_FALLBACK_TOPICS.size(), 7u);
}

// Registrations may spell keys as group_id, groupid or servers, while the Kafka client wants
// group.id and bootstrap.servers. Normalizing adds the dotted keys to a copy and uses the second
// argument only when no server is stored.
TEST(NormalizeCredentials, TakesAliasKeysAndTheFallbackServer) {
    Value in = make_map({{"group_id", Value::text("g1")}, {"servers", Value::text("h:1")}});
    Value out = normalize_credentials(in, "fallback:2");
    EXPECT_EQ(out.get("group.id").as_text(), "g1");
    EXPECT_EQ(out.get("bootstrap.servers").as_text(), "h:1");
    EXPECT_EQ(out.get("group_id").as_text(), "g1");  // source keys stay
    EXPECT_FALSE(in.contains("group.id"));            // the input is left alone

    // A group written as a bare number is read as an integer, but the client's property must be
    // text, so 42 becomes "42".
    EXPECT_EQ(normalize_credentials(make_map({{"groupid", Value::integer(42)}}), "fb:1").get("group.id").as_text(),
              "42");
    EXPECT_EQ(normalize_credentials(make_map({}), "fb:1").get("bootstrap.servers").as_text(), "fb:1");
    // A server stored with the registration wins over the one the user typed.
    Value both = make_map({{"servers", Value::text("s:1")}, {"bootstrap.servers", Value::text("b:1")}});
    // Both spellings are present here: the dotted key beats its alias, giving b:1 rather than s:1,
    // and either one beats typed:1.
    EXPECT_EQ(normalize_credentials(both, "typed:1").get("bootstrap.servers").as_text(), "b:1");
}

TEST(NormalizeCredentials, PresenceOfTheGroupKeyDecides) {
    Value in = make_map({{"group.id", Value::text("")}, {"group_id", Value::text("filled")}});
    // The string owns its characters, so the checks below do not depend on the temporary map,
    // which is gone at the end of this statement.
    std::string group(normalize_credentials(in, "x:1").get("group.id").as_text());
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with" and
    // npos means it does not.
    EXPECT_EQ(group.rfind("pelorn-", 0), 0u) << group;  // empty "group.id" wins, then a fresh group
    std::string fresh(normalize_credentials(make_map({}), "x:1").get("group.id").as_text());
    ASSERT_EQ(fresh.rfind("pelorn-", 0), 0u);
    // The prefix "pelorn-" is seven characters long, so substr(7) is the generated part. stoll
    // throws when that part does not start with a number, which fails the test as well.
    EXPECT_GT(std::stoll(fresh.substr(7)), 1700000000);
}

TEST(NormalizeCredentials, DropsEmptyPasswordsOnly) {
    // Null, an empty text, blanks, and "none" in any letter case with blanks around it all count
    // as no password. The key must then be gone altogether, because its mere presence could
    // otherwise switch on SASL.
    for (Value p : {Value(), Value::text(""), Value::text("  "), Value::text("None"), Value::text(" NONE ")}) {
        EXPECT_FALSE(normalize_credentials(make_map({{"password", p}}), "x:1").contains("password"))
            << plain_text(p);
    }
    EXPECT_EQ(normalize_credentials(make_map({{"password", Value::text("s3cret")}}), "x:1").get("password").as_text(),
              "s3cret");
    // Zero is a value, not an empty one: the key stays and keeps its integer type.
    EXPECT_EQ(normalize_credentials(make_map({{"password", Value::integer(0)}}), "x:1").get("password").as_int(), 0);
}

TEST(EnsureHome, SetsAMissingHomeFromThePlatform) {
    const char* old = std::getenv("HOME");
    // setenv and unsetenv may invalidate the pointer that getenv returned, so the text is copied
    // before HOME changes. Afterwards the pointer only tells whether HOME was set at all.
    std::string saved = old ? old : "";
    unsetenv("HOME");
    // The folder is looked up while HOME is missing, and the next check shows that the lookup did
    // not set it. Only ensure_home_for_fink_client changes the environment.
    std::filesystem::path platform = fink_home_folder();  // read-only
    EXPECT_EQ(std::getenv("HOME"), nullptr);
    std::filesystem::path home = ensure_home_for_fink_client();
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(home, platform);
    // This has to be an ASSERT: the next line builds a path from the pointer, which must not be
    // null.
    ASSERT_NE(std::getenv("HOME"), nullptr);
    EXPECT_EQ(home, std::getenv("HOME"));
    setenv("HOME", "/some/where", 1);
    // A HOME that is already set is returned as it stands, not replaced by the platform's folder.
    EXPECT_EQ(ensure_home_for_fink_client(), "/some/where");
    if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(FinkCredentials, ReadsBothFormsOfTheBrokersRegistrationCommand) {
    PELORN_REQUIRE_FIXTURES();
    test::TempDir home;
    auto regs = test::fixtures_dir() / "registrations";
    // The loader looks for .finkclient/<survey>_credentials.yml under the folder it is given, so a
    // temporary home keeps the test away from the user's own registration.
    test::write_file(home / ".finkclient/lsst_credentials.yml", test::read_file(regs / "lsst_credentials_v11.yml"));
    Value v11 = load_fink_credentials("lsst", home.path());
    EXPECT_EQ(v11.get("group_id").as_text(), "observer_group");
    EXPECT_EQ(v11.get("maxtimeout").as_int(), 10);
    // The file does have a password key, and it holds null. That makes the check on c11 below
    // meaningful: normalizing dropped the key, it was not missing from the start.
    ASSERT_TRUE(v11.contains("password"));
    EXPECT_TRUE(v11.get("password").is_absent());
    EXPECT_EQ(v11.get("mytopics").size(), 2u);
    Value c11 = normalize_credentials(v11, "fb:1");
    EXPECT_EQ(c11.get("group.id").as_text(), "observer_group");
    EXPECT_EQ(c11.get("bootstrap.servers").as_text(), "kafka-lsst.fink-broker.org:24499");
    EXPECT_FALSE(c11.contains("password"));

    // The newer form overwrites the same path, so this load must read the disk again. It keeps its
    // topics in a map under "topics", where the first form was checked through "mytopics".
    test::write_file(home / ".finkclient/lsst_credentials.yml", test::read_file(regs / "lsst_credentials_v12.yml"));
    Value c12 = normalize_credentials(load_fink_credentials("lsst", home.path()), "fb:1");
    EXPECT_EQ(c12.get("group.id").as_text(), "observer_group");
    EXPECT_TRUE(c12.get("topics").is_map());
}

TEST(FinkCredentials, TypesScalarsAsTheBrokersClientDoes) {
    test::TempDir home;
    // Quotes decide between text and other types: c is the integer 12 but d the text "12", and f
    // is a boolean while g is the text "yes". A plain scalar may contain a comma and blanks, as k
    // does.
    test::write_file(home / ".finkclient/ztf_credentials.yml",
                     "a: null\nb: ~\nc: 12\nd: '12'\ne: 1.5\nf: yes\ng: 'yes'\nh: -0x1F\ni: .inf\nj: 1_000\n"
                     "k: text, with spaces\nl: \"none\"\nm: 99999999999999999999\n");
    Value v = load_fink_credentials("ztf", home.path());
    EXPECT_TRUE(v.get("a").is_absent());
    // A null value still leaves its key in the map, so contains and is_absent are both true.
    EXPECT_TRUE(v.contains("b") && v.get("b").is_absent());
    EXPECT_EQ(v.get("c").as_int(), 12);
    EXPECT_EQ(v.get("d").as_text(), "12");
    EXPECT_DOUBLE_EQ(v.get("e").as_float(), 1.5);
    EXPECT_TRUE(v.get("f").is_bool() && v.get("f").as_bool());
    EXPECT_EQ(v.get("g").as_text(), "yes");
    // The sign applies to the whole hexadecimal number: 0x1F is 16 + 15 = 31, hence -31.
    EXPECT_EQ(v.get("h").as_int(), -31);
    EXPECT_TRUE(v.get("i").is_float() && std::isinf(v.get("i").as_float()));
    EXPECT_EQ(v.get("j").as_int(), 1000);
    EXPECT_EQ(v.get("k").as_text(), "text, with spaces");
    EXPECT_EQ(v.get("l").as_text(), "none");
    // Twenty nines exceed the largest 64-bit integer, about 9.2e18, so the number becomes a float
    // instead of wrapping or failing.
    EXPECT_TRUE(v.get("m").is_float());
}

TEST(FinkCredentials, TypesScalarsOfAnyLengthWithoutRunningOutOfStack) {
    // Tens of thousands of digits once overflowed the stack of the scalar typing.
    const std::string digits(30000, '7');
    struct Case {
        std::string scalar;
        ValueKind kind;
    };
    // Each scalar keeps the typing on a different path for its whole length: plain digits, a
    // fraction, hexadecimal, a leading zero, an underscore, an exponent. The last one turns into
    // text only at its final character.
    for (const Case& c : std::vector<Case>{{digits, ValueKind::Float},
                                          {"1." + digits, ValueKind::Float},
                                          {"0x" + digits, ValueKind::Float},
                                          {"0" + digits, ValueKind::Float},
                                          {"1_" + digits, ValueKind::Float},
                                          {digits + "e+5", ValueKind::Float},
                                          {digits + "z", ValueKind::Text}}) {
        // The password after the long scalar shows that parsing went on correctly behind it.
        Value v = parse_fink_credentials("maxtimeout: " + c.scalar + "\npassword: x\n", "reg.yml");
        // Only the first eight characters are printed, since a scalar here has at least 30,000.
        EXPECT_EQ(v.get("maxtimeout").kind(), c.kind) << c.scalar.substr(0, 8);
        EXPECT_EQ(v.get("password").as_text(), "x");
    }
    // Each alias names the list before it twice: read out, 2^40 values; with a long scalar
    // at its start (as fuzzing found), a shorter chain reads out gigabytes of text.
    auto alias_chain = [](const std::string& first, int links) {
        std::string yaml = "a0: &a0 [" + first + ", x]\n";
        // With two links the lines are a0: [x, x], a1: [*a0, *a0] and a2: [*a1, *a1]. The text
        // grows by one line per link while the values read out double: 2, 4, 8.
        for (int i = 1; i <= links; ++i)
            yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
                    std::to_string(i - 1) + "]\n";
        return yaml;
    };
    for (const std::string& chain : {alias_chain("x", 40), alias_chain(std::string(6000, '7') + "f", 16)}) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        try {
            parse_fink_credentials(chain, "reg.yml");
            // ADD_FAILURE records the failure and carries on, so the memory check below still runs
            // for this chain.
            ADD_FAILURE() << "a chain of aliases was read out";
        } catch (const FinkClientError& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot read the registration file reg.yml"), std::string::npos);
        }
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is the highest memory use so far and never falls, so the difference is how far
        // parsing raised that peak. The limit is 128 MiB: the chain must be refused before it is
        // expanded, not after.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024);  // KiB
    }
    test::TempDir home;
    test::write_file(home / ".finkclient/ztf_credentials.yml", "maxtimeout: " + digits + "\n");
    // The same long number, now through the file loader: a value near 1e30000 is far beyond a
    // double's range of about 1.8e308 and becomes infinity.
    EXPECT_TRUE(std::isinf(load_fink_credentials("ztf", home.path()).get("maxtimeout").as_float()));
}

TEST(FinkCredentials, FailuresSayWhatToDo) {
    test::TempDir home;
    try {
        load_fink_credentials("lsst", home.path());
        FAIL() << "no failure for a missing file";
    } catch (const FinkClientError& e) {
        std::string t = e.what();
        EXPECT_NE(t.find("No credentials found for survey lsst, did you register?"), std::string::npos) << t;
        EXPECT_NE(t.find("fink_client_register"), std::string::npos) << t;
        EXPECT_NE(t.find("finkctl auth register"), std::string::npos) << t;
    }
    // A folder where the file should be, bad YAML, a list: unreadable, clearly.
    std::filesystem::create_directories(home / ".finkclient/ztf_credentials.yml");
    EXPECT_THROW(load_fink_credentials("ztf", home.path()), FinkClientError);
    // The folder is empty, so remove can delete it. It has to go before the loop can write a file
    // of the same name.
    std::filesystem::remove(home / ".finkclient/ztf_credentials.yml");
    // An empty file is refused like the list, as neither gives a map of settings.
    for (std::string bad : {"password: s3cret-v\n  : [unclosed\n", "- a\n- b\n", ""}) {
        test::write_file(home / ".finkclient/ztf_credentials.yml", bad);
        try {
            load_fink_credentials("ztf", home.path());
            FAIL() << "no failure for " << bad;
        } catch (const FinkClientError& e) {
            std::string t = e.what();
            EXPECT_NE(t.find("Cannot read the registration file"), std::string::npos) << t;
            // The broken YAML carries the password on its first line, so an error text quoting the
            // input would show it. Searching for only part of it catches a shortened quote too.
            EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
        }
    }
    // The survey becomes part of a path: only the two known ones.
    EXPECT_THROW(load_fink_credentials("../ztf", home.path()), FinkClientError);
}

TEST(KafkaConsumerProperties, SetsTheClientsPropertiesAndNoRegistrationKeys) {
    // The input mixes client properties with keys that belong to the registration only. survey,
    // the aliases, maxtimeout, mytopics and a username without a password must not reach the Kafka
    // client.
    Value config = make_map({{"survey", Value::text("lsst")},
                             {"username", Value::text("observer")},
                             {"group_id", Value::text("g")},
                             {"group.id", Value::text("g")},
                             {"servers", Value::text("h:1")},
                             {"bootstrap.servers", Value::text("h:1")},
                             {"maxtimeout", Value::integer(5)},
                             {"mytopics", make_list({Value::text("t")})},
                             {"max.poll.interval.ms", Value::integer(1800000)},
                             {"session.timeout.ms", Value::integer(6000)},
                             {"auto.offset.reset", Value::text("latest")}});
    Props props = kafka_consumer_properties(config);
    // Comparing vectors checks the order as well as the content. Numbers are written as text, and
    // auto.offset.reset is "earliest" although the configuration asks for "latest".
    EXPECT_EQ(props, (Props{{"session.timeout.ms", "6000"},
                            {"bootstrap.servers", "h:1"},
                            {"group.id", "g"},
                            {"auto.offset.reset", "earliest"},
                            {"max.poll.interval.ms", "1800000"}}));

    // SASL only with both a username and a password.
    Value with_password = normalize_credentials(
        make_map({{"username", Value::text("u")}, {"password", Value::text("pw")}}), "h:1");
    props = kafka_consumer_properties(with_password);
    EXPECT_NE(std::find(props.begin(), props.end(), Props::value_type{"sasl.password", "pw"}), props.end());
    EXPECT_NE(std::find(props.begin(), props.end(), Props::value_type{"security.protocol", "sasl_plaintext"}),
              props.end());
    // One half of the pair is missing each time; in the last case the username key exists but is
    // null, which counts as missing.
    for (Value cfg : {make_map({{"password", Value::text("pw")}}), make_map({{"username", Value::text("u")}}),
                      make_map({{"username", Value()}, {"password", Value::text("pw")}})})
        for (const auto& [k, v] : kafka_consumer_properties(cfg)) EXPECT_EQ(k.rfind("sasl", 0), std::string::npos);
}

TEST(KafkaAlertConsumer, RefusesTopicNamesLibrdkafkaWouldReadAsPatterns) {
    EXPECT_TRUE(is_valid_topic_name("fink_sso_ztf_candidates_ztf"));
    EXPECT_TRUE(is_valid_topic_name("a.B-9_"));
    // 249 characters is the longest name Kafka allows, so this one and the 250 below mark both
    // sides of the limit.
    EXPECT_TRUE(is_valid_topic_name(std::string(249, 'x')));
    // Besides blanks, commas and slashes, the list has a leading "^", which librdkafka takes as
    // the start of a regular expression, and a letter outside ASCII.
    for (std::string bad : std::vector<std::string>{"", "^fink_.*", "a b", "a,b", "t\xc3\xa9", std::string(250, 'x'), "a/b"})
        EXPECT_FALSE(is_valid_topic_name(bad)) << bad;
    // Refused before any server is asked (this address answers nothing).
    Value config = normalize_credentials(make_map({}), "127.0.0.1:1");
    try {
        // One bad name refuses the whole call, although the first topic is valid.
        KafkaAlertConsumer::create({"ok_topic", "^fink_.*"}, config, std::chrono::milliseconds(100));
        FAIL();
    } catch (const FinkClientError& e) {
        // The message has to name the topic: a mere FinkClientError could also come from the
        // failed connection.
        EXPECT_NE(std::string(e.what()).find("Invalid topic name '^fink_.*'"), std::string::npos) << e.what();
    }
}

TEST(KafkaAlertConsumer, RefusedSettingsDoNotRepeatTheirValues) {
    // A text where the client expects a number makes it refuse session.timeout.ms. The value looks
    // like a password because a user may have put one under the wrong key.
    Value config = normalize_credentials(
        make_map({{"username", Value::text("u")}, {"password", Value::text("pw-secret-1")},
                  {"session.timeout.ms", Value::text("pw-secret-2")}}),
        "127.0.0.1:1");
    try {
        KafkaAlertConsumer::create({"t"}, config, std::chrono::milliseconds(100));
        FAIL();
    } catch (const FinkClientError& e) {
        std::string t = e.what();
        // The property's name must be there so that the user can find the entry; the shared start
        // "pw-secret" covers both values in a single search.
        EXPECT_NE(t.find("session.timeout.ms"), std::string::npos) << t;
        EXPECT_EQ(t.find("pw-secret"), std::string::npos) << t;
    }
}

}  // namespace
}  // namespace pelorn
