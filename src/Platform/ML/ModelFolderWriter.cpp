/*
 * Writes a model folder's weights and manifest from data held in memory. makeTensor packs floats
 * into bytes, writeSafeTensors puts such tensors behind a JSON header, and writeManifest turns the
 * description and hyperparameters into model.json. Both writers build their JSON completely before
 * opening the file, then send it through FileWriter, whose finish() must come last to report a
 * failed close. Only writeManifest creates the folder, so it has to exist before writeSafeTensors
 * is called.
 */
#include "Platform/ML/ModelFolderWriter.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "Platform/Foundation/Float16.h"
#include "Platform/Foundation/Json.h"

namespace ML {

namespace {

// A file written whole; every failure names the file and the system's reason, so a full disk reads
// as one. Flushing to the disk is left to whoever installs the folder.
class FileWriter {
public:
    // Opening truncates an existing file at once, so a later failure leaves neither the old
    // content nor a complete new one.
    explicit FileWriter(const std::filesystem::path& file) : file_(file) {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) fail("cannot write");
    }
    // Closes only when finish() was not reached, as when an exception unwinds; the result of close
    // is dropped because a destructor must not throw.
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // The system may take fewer bytes than offered, so the loop drops what was taken and offers
    // the rest: of 10 bytes with 4 accepted, 6 go into the next call.
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            // A signal arrived before any byte was written, so the same bytes are offered again.
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) fail("write failed");
            bytes.remove_prefix(std::size_t(written));
        }
    }
    void finish() {
        // fd_ is cleared before closing so that the destructor cannot close the number a second
        // time after a failure; by then another thread might have been given it for its own file.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("write failed");
    }

private:
    [[noreturn]] void fail(const char* what) const {
        // errno is saved before the message is formatted, since those calls may change it; EIO
        // stands in for 0 so the exception never carries a success code.
        const int error = errno ? errno : EIO;
        // A system error, so a full disk is told by its code: "<file>: <what>: <reason>".
        throw std::system_error(error, std::generic_category(), fmt::format("{}: {}", file_.string(), what));
    }

    std::filesystem::path file_;
    int fd_ = -1;
};

} // namespace

// The shape is stored as given and not compared with the number of values, so the caller keeps
// them in step: shape [2, 3] goes with 6 values, giving 12 bytes as halves or 24 as floats.
Tensor makeTensor(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                  bool half) {
    Tensor tensor{std::move(name),
                  half ? ML::TensorDataType::Float16 : ML::TensorDataType::Float32,
                  std::move(shape),
                  {}};
    if (half) {
        tensor.bytes.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint16_t bits = Platform::Float16::fromFloat(values[i]);
            std::memcpy(tensor.bytes.data() + 2 * i, &bits, 2);
        }
    } else {
        tensor.bytes.resize(values.size() * 4);
        std::memcpy(tensor.bytes.data(), values.data(), tensor.bytes.size());
    }
    return tensor;
}

void writeSafeTensors(const std::filesystem::path& file, const std::vector<Tensor>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    if (!metadata.empty()) {
        writer.Key("__metadata__");
        writer.StartObject();
        for (const auto& [key, value] : metadata) {
            writer.Key(key.c_str(), rapidjson::SizeType(key.size()));
            writer.String(value.c_str(), rapidjson::SizeType(value.size()));
        }
        writer.EndObject();
    }
    // Offsets count from the end of the header, not from the start of the file: tensors of 12 and
    // 24 bytes get [0, 12] and [12, 36].
    std::uint64_t offset = 0;
    for (const Tensor& tensor : tensors) {
        writer.Key(tensor.name.c_str(), rapidjson::SizeType(tensor.name.size()));
        writer.StartObject();
        writer.Key("dtype");
        const std::string_view dtype = ML::tensorDataTypeName(tensor.dataType);
        writer.String(dtype.data(), rapidjson::SizeType(dtype.size()));
        writer.Key("shape");
        writer.StartArray();
        for (auto d : tensor.shape) writer.Int64(d);
        writer.EndArray();
        writer.Key("data_offsets");
        writer.StartArray();
        writer.Uint64(offset);
        writer.Uint64(offset + tensor.bytes.size());
        writer.EndArray();
        writer.EndObject();
        offset += tensor.bytes.size();
    }
    writer.EndObject();
    // Trailing spaces, which JSON permits, bring the tensor data to a multiple of 8: a 61-byte
    // header grows to 64 and the data starts at byte 72.
    std::string header(buffer.GetString(), buffer.GetSize());
    while ((8 + header.size()) % 8 != 0) header.push_back(' ');
    FileWriter out(file);
    const std::uint64_t length = header.size();
    char lengthBytes[8];
    // Shifting puts the lowest byte first whatever the machine's byte order: a length of 300
    // becomes 44, 1 and six zeros.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<char>(length >> (8 * i));
    out.write(std::string_view(lengthBytes, 8));
    out.write(header);
    // Must follow the same order as the header loop, because the offsets were summed in it.
    for (const Tensor& tensor : tensors)
        out.write(std::string_view(reinterpret_cast<const char*>(tensor.bytes.data()), tensor.bytes.size()));
    out.finish();
}

void writeManifest(const std::filesystem::path& folder, const std::string& kind,
                   const std::map<std::string, Hyperparameter>& hyperparameters,
                   const ML::ModelDescription& description) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    writer.StartObject();
    writer.Key("format");
    writer.Int(1);
    writer.Key("kind");
    writer.String(kind.c_str());
    if (!description.metadata.empty()) {
        writer.Key("metadata");
        writer.StartObject();
        for (const auto& [key, value] : description.metadata) {
            // The kind is already written at the top level from the argument, so a metadata entry
            // of that name is left out.
            if (key == "kind") continue;
            writer.Key(key.c_str());
            writer.String(value.c_str());
        }
        writer.EndObject();
    }
    writer.Key("hyperparameters");
    writer.StartObject();
    for (const auto& [key, value] : hyperparameters) {
        writer.Key(key.c_str());
        switch (value.kind) {
        case Hyperparameter::Kind::integer:
            writer.Int64(value.integer);
            break;
        case Hyperparameter::Kind::string:
            writer.String(value.text.c_str());
            break;
        case Hyperparameter::Kind::json: {
            // Parsed and replayed into the writer so the value nests as real JSON with the
            // manifest's indentation, not as a quoted string.
            const Json::Document parsed = Json::parse(value.text);
            parsed.Accept(writer);
            break;
        }
        case Hyperparameter::Kind::integers:
            writer.StartArray();
            for (int v : value.integers) writer.Int(v);
            writer.EndArray();
            break;
        case Hyperparameter::Kind::pairs:
            writer.StartArray();
            // Each pair becomes its own two-element array, so (1, 2) and (3, 4) give [[1, 2], [3,
            // 4]].
            for (auto [a, b] : value.pairs) {
                writer.StartArray();
                writer.Int(a);
                writer.Int(b);
                writer.EndArray();
            }
            writer.EndArray();
            break;
        }
    }
    writer.EndObject();
    auto features = [&](const char* key, const std::map<std::string, ML::FeatureDescription>& table) {
        writer.Key(key);
        writer.StartArray();
        for (const auto& [name, feature] : table) {
            writer.StartObject();
            writer.Key("name");
            writer.String(name.c_str());
            writer.Key("dataType");
            // The constraint is dereferenced without a check, so every feature in both tables must
            // carry one.
            writer.String(std::string(ML::dataTypeName(feature.multiArrayConstraint->dataType)).c_str());
            writer.Key("shape");
            writer.StartArray();
            for (int d : feature.multiArrayConstraint->shape) writer.Int(d);
            writer.EndArray();
            if (feature.isOptional) {
                writer.Key("optional");
                writer.Bool(true);
            }
            writer.EndObject();
        }
        writer.EndArray();
    };
    features("inputs", description.inputDescriptionsByName);
    features("outputs", description.outputDescriptionsByName);
    writer.EndObject();
    // Comes after the JSON is complete, so an exception while building it leaves the disk
    // untouched; an already existing folder is no error.
    std::filesystem::create_directories(folder);
    FileWriter out(folder / "model.json");
    out.write(std::string_view(buffer.GetString(), buffer.GetSize()));
    out.write("\n");
    out.finish();
}

} // namespace ML
