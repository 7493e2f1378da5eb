#include "Platform/Audio/AudioCapturePulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::Audio {

namespace {

std::atomic<int> openedConnections{0};

// Who hears of changes to the server's sources, by source object; called on the loop thread.
std::mutex watchersMutex;
std::map<const void*, std::function<void()>>& watchers() {
    static std::map<const void*, std::function<void()>> all;
    return all;
}

void tellWatchers() {
    std::lock_guard guard(watchersMutex);
    for (const auto& [source, changed] : watchers())
        if (changed) changed();
}

// A threaded main loop with a connected context. Everything that touches the context runs with
// the loop locked; the loop thread runs every callback with it locked.
class PulseClient {
public:
    PulseClient() {
        ++openedConnections;
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Parlandio");
        if (!context_) return;
        pa_context_set_state_callback(context_, &PulseClient::stateChanged, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error_ = pa_context_errno(context_);
            return;
        }
        Lock lock(*this);
        if (pa_threaded_mainloop_start(loop_) < 0) return;
        started_ = true;
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error_ = pa_context_errno(context_);
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            // Sources that come and go and a new default source are told to the watchers; the
            // server says so when it happens, so nothing asks while nothing changes.
            pa_context_set_subscribe_callback(
                context_,
                [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void*) { tellWatchers(); },
                nullptr);
            if (pa_operation* operation = pa_context_subscribe(
                    context_,
                    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr)) {
                pa_operation_unref(operation);
                subscribed_ = true;
            }
        }
    }

    ~PulseClient() {
        if (started_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    struct Lock {
        explicit Lock(PulseClient& client) : loop(client.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    // Whether the context is connected; call with the loop locked.
    bool ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }
    // Whether the watchers hear of changes; call with the loop locked.
    bool subscribed() const { return subscribed_; }
    // The server turned the connection away (it does so for clients it does not let in).
    bool refused() const { return error_ == PA_ERR_ACCESS; }
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    std::string lastError() const { return pa_strerror(pa_context_errno(context_)); }

    static void stateChanged(pa_context* context, void* data) {
        auto* self = static_cast<PulseClient*>(data);
        // A server that goes away is a change the watchers must hear of: they ask again, and learn
        // that there is none.
        if (self->subscribed_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            self->subscribed_ = false;
            tellWatchers();
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // Waits (loop locked) until the operation is done.
    void wait(pa_operation* operation) {
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    struct SourceInfo {
        bool found = false;
        std::uint32_t index = 0;
        std::string name, description;
        pa_sample_spec spec{};
        bool monitor = false;
    };

    // One source (the default one when absent); call with the loop locked.
    SourceInfo source(std::optional<std::uint32_t> index) {
        struct Query {
            PulseClient* self;
            SourceInfo info;
        } query{this, {}};
        auto collect = [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (!eol && info) q->info = describe(*info);
            pa_threaded_mainloop_signal(q->self->loop_, 0);
        };
        // The server resolves the default source's name itself, so this is one question.
        wait(index ? pa_context_get_source_info_by_index(context_, *index, collect, &query)
                   : pa_context_get_source_info_by_name(context_, "@DEFAULT_SOURCE@", collect, &query));
        return query.info;
    }

    // What a capture without a device records: the default source, or where that is no microphone
    // (a monitor of an output, as the server's default may be), the first source that is one. Not
    // found when there is none; `passedOver` names the default that was not taken. Call with the
    // loop locked.
    SourceInfo defaultInput(std::string* passedOver = nullptr) {
        SourceInfo source = this->source(std::nullopt);
        if (isMicrophone(source)) return source;
        if (passedOver && source.found) *passedOver = source.description;
        if (auto all = sources())
            for (const auto& candidate : *all)
                if (isMicrophone(candidate)) return candidate;
        return {};
    }

    static bool isMicrophone(const SourceInfo& info) {
        return info.found && info.spec.rate > 0 && info.spec.channels > 0 && !info.monitor;
    }

    // Every source; none when the server did not answer. Call with the loop locked.
    std::optional<std::vector<SourceInfo>> sources() {
        struct Query {
            PulseClient* self;
            std::vector<SourceInfo> list;
            bool done = false;
        } query{this, {}};
        pa_operation* operation = pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto* q = static_cast<Query*>(data);
                if (!eol && info) q->list.push_back(describe(*info));
                if (eol > 0) q->done = true;
                pa_threaded_mainloop_signal(q->self->loop_, 0);
            },
            &query);
        if (!operation) return std::nullopt;
        wait(operation);
        if (!query.done) return std::nullopt;
        return query.list;
    }

private:
    static SourceInfo describe(const pa_source_info& info) {
        SourceInfo result;
        result.found = true;
        result.index = info.index;
        result.name = info.name ? info.name : "";
        result.description = info.description ? info.description : "";
        result.spec = info.sample_spec;
        result.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
        return result;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    bool subscribed_ = false; // the watchers hear of changes
    int error_ = PA_OK;
};

// The process's client: kept while the server answers, replaced once it does not.
std::shared_ptr<PulseClient> connectedClient(CaptureAccess& failure) {
    static std::mutex mutex;
    static std::shared_ptr<PulseClient> current;
    std::lock_guard guard(mutex);
    if (current) {
        PulseClient::Lock lock(*current);
        if (current->ready()) return current;
    }
    current.reset();
    auto client = std::make_shared<PulseClient>();
    bool ready;
    {
        PulseClient::Lock lock(*client);
        ready = client->ready();
    }
    if (!ready) {
        failure = client->refused() ? CaptureAccess::refused : CaptureAccess::noServer;
        return nullptr;
    }
    current = client;
    return current;
}

std::shared_ptr<PulseClient> requireClient() {
    CaptureAccess failure = CaptureAccess::noServer;
    auto client = connectedClient(failure);
    if (client) return client;
    if (failure == CaptureAccess::refused)
        throw AudioCaptureError("The sound server refused access.", CaptureErrorKind::refused);
    throw AudioCaptureError("The sound server is not reachable.", CaptureErrorKind::noServer);
}

} // namespace

struct PulseAudioCaptureSource::Recording {
    std::shared_ptr<PulseClient> client;
    pa_stream* stream = nullptr;
    Callbacks callbacks;
    std::uint32_t framesPerBuffer = 1600;
    std::uint32_t channels = 1;
    std::vector<float> pending; // interleaved frames not yet handed to the tap
    bool live = false;          // started and not yet ended by a failure
    bool heard = false;         // the server has handed over frames
    bool lost = false;          // ended by the server; the failure was reported

    void deliverFull() {
        const std::size_t chunk = std::size_t(framesPerBuffer) * channels;
        std::size_t offset = 0;
        for (; pending.size() - offset >= chunk; offset += chunk)
            callbacks.tap(pending.data() + offset, framesPerBuffer);
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset));
    }

    void deliverRest() {
        if (!pending.empty() && callbacks.tap)
            callbacks.tap(pending.data(), std::uint32_t(pending.size() / channels));
        pending.clear();
    }

    static void onRead(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<Recording*>(data);
        const void* bytes = nullptr;
        size_t length = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) break;
            if (bytes) {
                if (!self->heard) {
                    self->heard = true;
                    if (self->callbacks.firstFrames) self->callbacks.firstFrames();
                }
                // A hole (bytes null) carries no audio and is skipped.
                const float* samples = static_cast<const float*>(bytes);
                self->pending.insert(self->pending.end(), samples, samples + length / sizeof(float));
            }
            pa_stream_drop(stream);
        }
        if (self->live) self->deliverFull();
    }

    static void onState(pa_stream* stream, void* data) {
        auto* self = static_cast<Recording*>(data);
        auto state = pa_stream_get_state(stream);
        if (self->live && !PA_STREAM_IS_GOOD(state)) {
            // The source was removed, or the server went away: what was read stays, and the
            // owner learns that the capture has ended.
            self->live = false;
            self->lost = true;
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            self->deliverRest();
            if (self->callbacks.failed)
                self->callbacks.failed(AudioCaptureError("The input device is no longer available.",
                                                         CaptureErrorKind::deviceLost));
        }
        pa_threaded_mainloop_signal(self->client->loop(), 0);
    }

    // With the loop locked.
    void close() {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        live = false;
    }

    // With the loop locked: corks or uncorks; false when the server did not do it.
    bool cork(bool paused) {
        if (!stream || !live) return !live;
        struct Result {
            pa_threaded_mainloop* loop;
            int success = 0;
        } result{client->loop()};
        client->wait(pa_stream_cork(
            stream, paused ? 1 : 0,
            [](pa_stream*, int success, void* data) {
                auto* r = static_cast<Result*>(data);
                r->success = success;
                pa_threaded_mainloop_signal(r->loop, 0);
            },
            &result));
        return result.success != 0;
    }
};

PulseAudioCaptureSource::PulseAudioCaptureSource() = default;

PulseAudioCaptureSource::~PulseAudioCaptureSource() {
    stop();
    std::lock_guard guard(watchersMutex);
    watchers().erase(this);
}

bool PulseAudioCaptureSource::watchChanges(std::function<void()> changed) {
    {
        std::lock_guard guard(watchersMutex);
        watchers()[this] = std::move(changed);
    }
    CaptureAccess failure = CaptureAccess::noServer;
    auto client = connectedClient(failure);
    if (!client) return false;
    PulseClient::Lock lock(*client);
    return client->ready() && client->subscribed();
}

int PulseAudioCaptureSource::connectionsOpened() {
    return openedConnections.load();
}

CaptureAccess PulseAudioCaptureSource::access() {
    CaptureAccess failure = CaptureAccess::noServer;
    auto client = connectedClient(failure);
    if (!client) return failure;
    PulseClient::Lock lock(*client);
    // The server falls back to an output's monitor when it has no input: that is no microphone,
    // but a microphone beside it is recorded in its place.
    return client->defaultInput().found ? CaptureAccess::granted : CaptureAccess::noInput;
}

std::vector<CaptureDevice> PulseAudioCaptureSource::devices() {
    auto client = requireClient();
    std::vector<CaptureDevice> result;
    PulseClient::Lock lock(*client);
    const auto sources = client->sources();
    if (!sources)
        throw AudioCaptureError("The sound server did not list its sources: " + client->lastError());
    for (const auto& source : *sources)
        if (!source.monitor && source.spec.channels > 0)
            result.push_back({source.index, source.description, source.spec.channels});
    return result;
}

CaptureFormat PulseAudioCaptureSource::start(std::optional<std::uint32_t> device,
                                             std::uint32_t framesPerBuffer, Callbacks callbacks) {
    stop();
    auto recording = std::make_unique<Recording>();
    recording->client = requireClient();
    PulseClient& client = *recording->client;

    PulseClient::SourceInfo source;
    std::optional<std::string> refusal;
    std::string passedOver;
    {
        PulseClient::Lock lock(client);
        // A monitor records what the speakers play: only a capture that asked for it by its id
        // gets one.
        if (device) {
            source = client.source(device);
            // A device that is gone (unplugged, or never there) does not fail the recording: the
            // default input takes its place, and the caller learns why.
            if (!(source.found && source.spec.rate > 0 && source.spec.channels > 0)) {
                refusal = std::to_string(PA_ERR_NOENTITY) + " (no input device " + std::to_string(*device) + ")";
                device.reset();
            }
        }
        if (!device) source = client.defaultInput(&passedOver);
    }
    if (!source.found) throw AudioCaptureError("No microphone found.", CaptureErrorKind::noInput);
    if (!passedOver.empty() && callbacks.defaultPassedOver) callbacks.defaultPassedOver(passedOver);
    if (callbacks.input)
        callbacks.input(CaptureDevice{source.index, source.description, source.spec.channels}, refusal);
    const CaptureFormat format{double(source.spec.rate), source.spec.channels};
    // The stream is made in this format whatever the source does later, so the format handed to
    // `prepare` holds for every buffer.
    if (callbacks.prepare) callbacks.prepare(format);

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source.spec.rate, source.spec.channels};
    recording->callbacks = std::move(callbacks);
    recording->framesPerBuffer = framesPerBuffer ? framesPerBuffer : 1600;
    recording->channels = spec.channels;

    PulseClient::Lock lock(client);
    std::string failure;
    recording->stream = pa_stream_new(client.context(), "Recording", &spec, nullptr);
    if (!recording->stream) {
        failure = "The recording stream could not be created: " + client.lastError();
    } else {
        pa_stream_set_state_callback(recording->stream, &Recording::onState, recording.get());
        pa_stream_set_read_callback(recording->stream, &Recording::onRead, recording.get());
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        // The server hands over what it recorded at least every 50 ms, whatever the buffers'
        // length: what it still holds when the capture stops is lost, and at a buffer's length
        // (256 ms for the application, as PipeWire keeps to it) that was the end of the last word.
        const std::uint32_t fragment = std::min(recording->framesPerBuffer, std::max(spec.rate / 20, 1u));
        attr.fragsize = std::uint32_t(pa_frame_size(&spec) * fragment);
        bool ready = false;
        // The stream stays on the source it starts with, named, also when that was the default:
        // a source that goes away ends the capture instead of the server moving it to another
        // source, which may be the monitor of the speakers.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(recording->stream, source.name.c_str(), &attr, flags) == 0) {
            for (;;) {
                auto state = pa_stream_get_state(recording->stream);
                if (state == PA_STREAM_READY) {
                    ready = true;
                    break;
                }
                if (!PA_STREAM_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(client.loop());
            }
        }
        if (!ready) failure = "The recording could not start: " + client.lastError();
    }
    if (!failure.empty()) {
        recording->close();
        throw AudioCaptureError(failure);
    }
    recording->live = true;
    recording_ = std::move(recording);
    return format;
}

void PulseAudioCaptureSource::pause() {
    if (!recording_) return;
    PulseClient::Lock lock(*recording_->client);
    recording_->cork(true);
}

void PulseAudioCaptureSource::resume() {
    if (!recording_) return;
    PulseClient::Lock lock(*recording_->client);
    if (recording_->lost)
        throw AudioCaptureError("The input device is no longer available.", CaptureErrorKind::deviceLost);
    if (!recording_->cork(false))
        throw AudioCaptureError("The recording could not resume: " + recording_->client->lastError());
}

void PulseAudioCaptureSource::stop() {
    if (!recording_) return;
    {
        PulseClient::Lock lock(*recording_->client);
        recording_->close();
    }
    // The loop thread no longer reads: hand over what is left of the last buffer.
    if (!recording_->lost) recording_->deliverRest();
    recording_.reset();
}

} // namespace Platform::Audio
