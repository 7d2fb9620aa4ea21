#pragma once
// Default servers and topics of the two surveys, and the small functions that prepare
// a stream query's topics and consumer configuration.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace pelorn {

struct SurveyDefaults {
    std::string server;  // host:port
    std::string topic;
};

struct DefaultConfig {
    SurveyDefaults ztf;
    SurveyDefaults lsst;
    // "ztf" or anything else (taken as "lsst").
    const SurveyDefaults& operator[](std::string_view survey) const { return survey == "ztf" ? ztf : lsst; }
};

inline const DefaultConfig DEFAULT_CONFIG{
    {"kafka-ztf.fink-broker.org:24499", "fink_sso_ztf_candidates_ztf"},
    {"kafka-lsst.fink-broker.org:24499", "fink_uniform_sample_lsst"},
};

inline const std::vector<std::string> LSST_FALLBACK_TOPICS{
    "fink_uniform_sample_lsst",
    "fink_early_snia_candidate_lsst",
    "fink_extragalactic_lt20mag_candidate_lsst",
    "fink_extragalactic_new_candidate_lsst",
    "fink_hostless_candidate_lsst",
    "fink_in_tns_lsst",
    "fink_sn_near_galaxy_candidate_lsst",
};

// Sets HOME for this process when it is unset or empty, from the platform's user
// record, and gives it. Changes the environment: call it on the main thread before any
// worker starts; workers use fink_home_folder(), which only reads.
std::filesystem::path ensure_home_for_fink_client();

// The folder the broker's client keeps its registrations under: HOME, or the platform's
// home folder of the user when HOME is unset or empty. Never changes the environment.
std::filesystem::path fink_home_folder();

// Splits at runs of commas, line breaks and semicolons; pieces trimmed, empty ones dropped.
std::vector<std::string> normalize_topics(std::string_view raw);

// The consumer configuration of a registration: "group.id" and "bootstrap.servers" as
// texts (from their alias keys, the fallback server, or a fresh "pelorn-<seconds>"
// group), an empty or "none" password removed, every other key kept. `credentials`
// is a mapping; the result is a new one.
Value normalize_credentials(const Value& credentials, std::string_view fallback_server);

// An LSST topic that can work on the LSST server: empty, ZTF and the retired SSO topic
// become the standard LSST topic.
std::string _sanitize_lsst_topic(std::string_view topic);

}  // namespace pelorn
