/*
 * Joins the registration reader and the librdkafka consumer behind the FinkClient interface,
 * adding no state of its own.
 */
#include "stream/fink_client.h"

#include "stream/fink_credentials.h"
#include "stream/kafka_alert_consumer.h"

namespace pelorn {

namespace {

class KafkaFinkClient : public FinkClient {
public:
    Value load_credentials(std::string_view survey, const std::filesystem::path& home) override {
        return load_fink_credentials(survey, home);
    }
    // The survey goes unused here: `topics` and `config` already decide the connection.
    std::unique_ptr<AlertConsumer> create_consumer(const std::vector<std::string>& topics, const Value& config,
                                                   std::string_view) override {
        return KafkaAlertConsumer::create(topics, config, KAFKA_METADATA_TIMEOUT);
    }
};

}  // namespace

std::shared_ptr<FinkClient> load_fink_client() {
    // Built on the first call; C++ runs this initialisation once even when several threads arrive
    // together.
    static const std::shared_ptr<FinkClient> client = std::make_shared<KafkaFinkClient>();
    return client;
}

}  // namespace pelorn
