/*
 * Converts between the gateway's metric structs and Sparkplug B bytes through the structs that
 * protobuf-c generates. Encoding builds a tree of C structs that borrows the caller's strings,
 * measures it and packs it into one string. Decoding unpacks bytes into a tree that the library
 * allocates, then copies names, aliases and values out before the tree is freed. Both directions
 * depend on the datatype, because the wire's integer fields carry no sign. No state is kept
 * between calls.
 */
#include "sparkplug_payload.h"

#include <memory>

#include "sparkplug_b.pb-c.h"

namespace zarpelt::gateway::sparkplug {
namespace {

using PbMetric = SparkplugB__Payload__Metric;

// The signed types travel in the unsigned fields as their two's complement.
void set_value(PbMetric& m, const Metric& in)
{
    // An Int16 of -2 leaves as int_value 4294967294; int_as turns that back into -2 when the
    // datatype comes with it.
    switch (in.datatype) {
    case Boolean:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        m.boolean_value = in.integer != 0;
        break;
    case Float:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
        m.float_value = static_cast<float>(in.real);
        break;
    case Double:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
        m.double_value = in.real;
        break;
    case String:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        // Borrowed, not copied: the metric must stay alive and unchanged until the payload is
        // packed.
        m.string_value = const_cast<char*>(in.text.c_str());
        break;
    case Int64:
    case UInt64:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE;
        m.long_value = static_cast<uint64_t>(in.integer);
        break;
    // The integer types of 32 bits or fewer; only the low 32 bits of the integer are kept.
    default:
        m.value_case = SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE;
        m.int_value = static_cast<uint32_t>(in.integer);
        break;
    }
}

// An int_value as its data type reads it.
int64_t int_as(uint32_t datatype, uint32_t v)
{
    // 65534 read as Int16 is -2; with an unsigned, missing or unknown type it stays 65534.
    switch (datatype) {
    case 1: return static_cast<int8_t>(v);    // Int8
    case Int16: return static_cast<int16_t>(v);
    case Int32: return static_cast<int32_t>(v);
    default: return v;
    }
}

}  // namespace

std::string encode(uint64_t timestamp, std::optional<uint64_t> seq, const std::vector<Metric>& metrics)
{
    const size_t n = metrics.size();
    // All sized up front and never grown: the structs point into one another's elements, and a
    // reallocation would leave those pointers dangling.
    std::vector<PbMetric> pb(n);
    std::vector<PbMetric*> pointers(n);
    std::vector<SparkplugB__Payload__PropertySet> sets(n);
    std::vector<SparkplugB__Payload__PropertyValue> qualities(n);
    std::vector<SparkplugB__Payload__PropertyValue*> quality_pointers(n);
    static char quality_key[] = "Quality";
    static char* quality_keys[] = {quality_key};
    for (size_t i = 0; i < n; ++i) {
        const Metric& in = metrics[i];
        PbMetric& m = pb[i];
        sparkplug_b__payload__metric__init(&m);
        if (!in.name.empty()) m.name = const_cast<char*>(in.name.c_str());
        // Alias 0 and time stamp 0 mean none, so the field is left off the wire.
        if (in.alias) {
            m.has_alias = true;
            m.alias = in.alias;
        }
        if (in.timestamp) {
            m.has_timestamp = true;
            m.timestamp = in.timestamp;
        }
        m.has_datatype = true;
        m.datatype = in.datatype;
        if (in.is_null) {
            m.has_is_null = true;
            m.is_null = true;
        } else {
            set_value(m, in);
        }
        // Tests presence, not the number: quality_bad is 0 and must still be sent.
        if (in.quality) {
            sparkplug_b__payload__property_set__init(&sets[i]);
            sparkplug_b__payload__property_value__init(&qualities[i]);
            qualities[i].has_type = true;
            qualities[i].type = Int32;
            qualities[i].value_case = SPARKPLUG_B__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            qualities[i].int_value = static_cast<uint32_t>(*in.quality);
            quality_pointers[i] = &qualities[i];
            sets[i].n_keys = 1;
            sets[i].keys = quality_keys;
            sets[i].n_values = 1;
            sets[i].values = &quality_pointers[i];
            m.properties = &sets[i];
        }
        pointers[i] = &m;
    }
    SparkplugB__Payload payload;
    sparkplug_b__payload__init(&payload);
    payload.has_timestamp = true;
    payload.timestamp = timestamp;
    payload.n_metrics = n;
    payload.metrics = pointers.data();
    // A sequence number of 0 is written too, as NBIRTH needs; only an empty optional omits the
    // field.
    if (seq) {
        payload.has_seq = true;
        payload.seq = *seq;
    }
    // The pack call writes exactly the measured size without a bound of its own, so the payload
    // must not change between the two calls.
    std::string out(sparkplug_b__payload__get_packed_size(&payload), '\0');
    sparkplug_b__payload__pack(&payload, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

bool decode_command(const void* data, size_t size, std::vector<CommandMetric>& out, std::string& error)
{
    out.clear();
    // Checked before unpacking, so that the size limits what the parser has to work through and
    // allocate.
    if (size > most_command_bytes) {
        error = "a command of " + std::to_string(size) + " bytes (at most " + std::to_string(most_command_bytes) + ")";
        return false;
    }
    // The deleter frees the whole tree on every return below; unique_ptr does not call it for a
    // null result.
    std::unique_ptr<SparkplugB__Payload, void (*)(SparkplugB__Payload*)> payload(
        sparkplug_b__payload__unpack(nullptr, size, static_cast<const uint8_t*>(data)),
        [](SparkplugB__Payload* p) { sparkplug_b__payload__free_unpacked(p, nullptr); });
    if (!payload) {
        error = "not a Sparkplug B payload";
        return false;
    }
    // The count is known only after unpacking; out is still empty here, so a refused command
    // yields no metrics at all.
    if (payload->n_metrics > most_command_metrics) {
        error = "a command of " + std::to_string(payload->n_metrics) + " metrics (at most " +
                std::to_string(most_command_metrics) + ")";
        return false;
    }
    for (size_t i = 0; i < payload->n_metrics; ++i) {
        const PbMetric& m = *payload->metrics[i];
        CommandMetric c;
        if (m.name) c.name = m.name;
        if (m.has_alias) c.alias = m.alias;
        if (m.has_is_null && m.is_null) continue;
        // Without a datatype the integers are taken as unsigned.
        uint32_t type = m.has_datatype ? m.datatype : 0;
        switch (m.value_case) {
        case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_INT_VALUE: c.value = int_as(type, m.int_value); break;
        case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            // A long_value of 18446744073709551615 becomes -1 as Int64, and stays as it is for any
            // other type.
            if (type == Int64) c.value = static_cast<int64_t>(m.long_value);
            else c.value = m.long_value;
            break;
        case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_FLOAT_VALUE: c.value = static_cast<double>(m.float_value); break;
        case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE: c.value = m.double_value; break;
        case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE: c.value = m.boolean_value != 0; break;
        case SPARKPLUG_B__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            c.value = std::string(m.string_value ? m.string_value : "");
            try {
                (void)c.value.dump();  // a text that is no UTF-8 goes no further
            } catch (const nlohmann::json::exception&) {
                continue;
            }
            break;
        default: continue;
        }
        // Name and alias are not checked here: a metric with neither still comes out.
        out.push_back(std::move(c));
    }
    // True can come with an empty out, when no metric had a plain value.
    return true;
}

}  // namespace zarpelt::gateway::sparkplug
