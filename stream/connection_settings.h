#pragma once
// Default servers and topics of the two surveys, and the small functions that prepare
// a stream query's topics and consumer configuration.

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace pelorn
