#pragma once
// Schemaless datums of a container file's records, re-encoded by avro-c: the form the
// live stream sends. Header-only so the benchmarks can use it too.

#include <avro.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorn::test {

inline std::vector<std::string> avro_c_datums(const std::filesystem::path& container) {
    avro_file_reader_t fr = nullptr;
    if (avro_file_reader(container.c_str(), &fr) != 0) throw std::runtime_error(avro_strerror());
    avro_schema_t schema = avro_file_reader_get_writer_schema(fr);
    avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
    avro_value_t value;
    avro_generic_value_new(iface, &value);
    std::vector<std::string> out;
    while (avro_file_reader_read_value(fr, &value) == 0) {
        std::size_t size = 0;
        avro_value_sizeof(&value, &size);
        std::string buf(size, '\0');
        avro_writer_t w = avro_writer_memory(buf.data(), static_cast<std::int64_t>(buf.size()));
        int rc = avro_value_write(w, &value);
        avro_writer_free(w);
        if (rc != 0) throw std::runtime_error(avro_strerror());
        out.push_back(std::move(buf));
        avro_value_reset(&value);
    }
    avro_value_decref(&value);
    avro_value_iface_decref(iface);
    avro_schema_decref(schema);
    avro_file_reader_close(fr);
    return out;
}

}  // namespace pelorn::test
