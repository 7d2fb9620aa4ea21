#pragma once
// Avro alerts into values.
//
// The live stream sends each alert as a schemaless datum with its writer schema (JSON
// text) as the message key; transfer files are object container files. Both decode
// through a plan compiled once per schema: records become mappings that share one Shape
// per record type, maps become mappings in entry order, arrays lists, bytes and fixed
// byte blobs, enums texts, unions their branch (null: absent); timestamp-millis and
// timestamp-micros (also the local-timestamp ones) become date-times.
//
// History lists stay encoded: an array in a record field whose name begins with "prv"
// (the earlier detections of an alert, most of its values) becomes a deferred list that
// keeps its own copy of the array's bytes and decodes them on first access. The fast
// decoder still walks those bytes, checking them as decoding would and building nothing,
// so a datum that would not decode fails at once either way.
//
// Two decoders follow the same plan: the fast one reads the binary straight into values
// (bounds-checked at every read); the generic one goes through avro-c's generic values
// and is kept as the reference the fast one is tested against. avro-c allocates whatever
// length a string or bytes value claims and leaks that buffer when the data ends early,
// and its reader recurses without a limit, so the live stream and null/deflate container
// files always go through the fast decoder.

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/value.h"

namespace pelorn {

// Records, arrays and maps nest at most this deep, in a schema and in a datum.
inline constexpr int AVRO_MAX_DEPTH = 64;

class AvroDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class AvroDecoder { Fast, Generic };

// A parsed writer schema with its decoding plan. Immutable, so one instance serves
// every thread.
class AvroSchema : public std::enable_shared_from_this<AvroSchema> {
public:
    // Throws AvroDecodeError when `json` is not an Avro schema or nests deeper than
    // AVRO_MAX_DEPTH (recursive schemas are accepted; their datums are capped instead).
    static std::shared_ptr<const AvroSchema> parse(std::string_view json);

    AvroSchema(const AvroSchema&) = delete;
    AvroSchema& operator=(const AvroSchema&) = delete;
    ~AvroSchema();

    const std::string& json() const;
    // Whether a named type contains itself.
    bool is_recursive() const;

    // Decodes one schemaless datum; every byte must belong to it. Throws AvroDecodeError.
    Value decode(std::string_view datum, AvroDecoder decoder = AvroDecoder::Fast) const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit AvroSchema(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
using AvroSchemaRef = std::shared_ptr<const AvroSchema>;

// Parsed schemas by their exact text. Thread-safe; keeps the `capacity` most recently
// used ones so a stream of ever-new keys cannot grow it without end.
class AvroSchemaCache {
public:
    explicit AvroSchemaCache(std::size_t capacity = 32);
    AvroSchemaRef get(std::string_view json);  // throws AvroDecodeError like AvroSchema::parse
    std::size_t size() const;

    // The cache the stream decoders share.
    static AvroSchemaCache& shared();

private:
    using Entry = std::pair<std::string, AvroSchemaRef>;
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// One alert of the live stream: key = writer schema JSON, value = schemaless datum.
Value decode_avro_message(std::string_view schema_json, std::string_view datum);

// Every record of an Avro object container file.
struct AvroContainer {
    AvroSchemaRef schema;
    std::vector<Value> records;
};
// The fast decoder reads the codecs null and deflate itself and leaves snappy and lzma
// (whose blocks carry checksums) to avro-c's file reader; recursive schemas are refused there.
AvroContainer read_avro_container(std::string_view bytes, AvroDecoder decoder = AvroDecoder::Fast);
AvroContainer read_avro_file(const std::filesystem::path& path, AvroDecoder decoder = AvroDecoder::Fast);

}  // namespace pelorn
