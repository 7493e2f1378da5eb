#include "Platform/Audio/AudioCapturePulse.h"

#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

namespace Platform::Audio {

namespace {

// A threaded main loop with a connected context. Everything below runs with the loop locked.
class PulseConnection {
public:
    PulseConnection() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Parlandio");
        if (!context_) return;
        pa_context_set_state_callback(context_, &PulseConnection::signalLoop, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        started_ = true;
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                ready_ = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error_ = pa_context_errno(context_);
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    ~PulseConnection() {
        if (started_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    bool ready() const { return ready_; }
    // The server turned the connection away (it does so for clients it does not let in).
    bool refused() const { return error_ == PA_ERR_ACCESS; }
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    static void signalLoop(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // Waits (loop locked) until the operation is done.
    void wait(pa_operation* operation) {
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    // The default source's name and sample spec; rate 0 when there is none.
    struct SourceInfo {
        std::string name;
        pa_sample_spec spec{};
    };
    SourceInfo defaultSource() {
        struct Query {
            PulseConnection* self;
            SourceInfo info;
            std::string defaultName;
        } query{this, {}, {}};
        pa_threaded_mainloop_lock(loop_);
        wait(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* q = static_cast<Query*>(data);
                if (info && info->default_source_name) q->defaultName = info->default_source_name;
                pa_threaded_mainloop_signal(q->self->loop_, 0);
            },
            &query));
        if (!query.defaultName.empty()) {
            wait(pa_context_get_source_info_by_name(
                context_, query.defaultName.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* q = static_cast<Query*>(data);
                    if (!eol && info) {
                        q->info.name = info->name;
                        q->info.spec = info->sample_spec;
                    }
                    pa_threaded_mainloop_signal(q->self->loop_, 0);
                },
                &query));
        }
        pa_threaded_mainloop_unlock(loop_);
        return query.info;
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
    bool ready_ = false;
    int error_ = PA_OK;
};

} // namespace

struct PulseAudioCaptureSource::Recording {
    PulseConnection connection;
    pa_stream* stream = nullptr;
    Tap tap;
    std::uint32_t framesPerBuffer = 4096;
    std::uint32_t channels = 1;
    std::vector<float> pending; // interleaved frames not yet handed to the tap

    void deliverFull() {
        std::size_t chunk = std::size_t(framesPerBuffer) * channels;
        std::size_t offset = 0;
        while (pending.size() - offset >= chunk) {
            tap(pending.data() + offset, framesPerBuffer);
            offset += chunk;
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset));
    }

    static void onRead(pa_stream* stream, size_t, void* data) {
        auto* self = static_cast<Recording*>(data);
        const void* bytes = nullptr;
        size_t length = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) break;
            if (bytes) {
                // A hole (bytes null) carries no audio and is skipped.
                const float* samples = static_cast<const float*>(bytes);
                self->pending.insert(self->pending.end(), samples, samples + length / sizeof(float));
            }
            pa_stream_drop(stream);
        }
        self->deliverFull();
    }

    static void onState(pa_stream* stream, void* data) {
        auto* self = static_cast<Recording*>(data);
        (void)stream;
        pa_threaded_mainloop_signal(self->connection.loop(), 0);
    }

    void close() {
        pa_threaded_mainloop_lock(connection.loop());
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        pa_threaded_mainloop_unlock(connection.loop());
    }
};

PulseAudioCaptureSource::PulseAudioCaptureSource() = default;

PulseAudioCaptureSource::~PulseAudioCaptureSource() {
    stop();
}

bool PulseAudioCaptureSource::isAuthorized() {
    // The sound server has no microphone permission of its own; only a server that refuses us
    // denies access. A missing server or input is not a refusal: the recording's start reports it
    // as no microphone.
    PulseConnection connection;
    return !connection.refused();
}

CaptureFormat PulseAudioCaptureSource::inputFormat() {
    PulseConnection connection;
    if (!connection.ready()) return {};
    auto source = connection.defaultSource();
    if (source.name.empty() || source.spec.rate == 0 || source.spec.channels == 0) return {};
    return {double(source.spec.rate), source.spec.channels};
}

void PulseAudioCaptureSource::start(std::uint32_t framesPerBuffer, Tap tap) {
    stop();
    auto recording = std::make_unique<Recording>();
    if (!recording->connection.ready()) throw AudioCaptureError("The sound server is not reachable.");
    auto source = recording->connection.defaultSource();
    if (source.name.empty() || source.spec.rate == 0) throw AudioCaptureError("No microphone found.");

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source.spec.rate, source.spec.channels};
    recording->tap = std::move(tap);
    recording->framesPerBuffer = framesPerBuffer ? framesPerBuffer : 4096;
    recording->channels = spec.channels;

    pa_threaded_mainloop* loop = recording->connection.loop();
    pa_threaded_mainloop_lock(loop);
    recording->stream = pa_stream_new(recording->connection.context(), "Dictation", &spec, nullptr);
    bool ready = false;
    std::string failure = "The recording stream could not be created.";
    if (recording->stream) {
        pa_stream_set_state_callback(recording->stream, &Recording::onState, recording.get());
        pa_stream_set_read_callback(recording->stream, &Recording::onRead, recording.get());
        pa_buffer_attr attr{};
        attr.maxlength = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(pa_frame_size(&spec) * recording->framesPerBuffer);
        if (pa_stream_connect_record(recording->stream, source.name.c_str(), &attr,
                                     PA_STREAM_ADJUST_LATENCY) == 0) {
            for (;;) {
                auto state = pa_stream_get_state(recording->stream);
                if (state == PA_STREAM_READY) {
                    ready = true;
                    break;
                }
                if (!PA_STREAM_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(loop);
            }
        }
        if (!ready)
            failure = std::string("The recording could not start: ") +
                      pa_strerror(pa_context_errno(recording->connection.context()));
    }
    pa_threaded_mainloop_unlock(loop);
    if (!ready) {
        recording->close();
        throw AudioCaptureError(failure);
    }
    recording_ = std::move(recording);
}

void PulseAudioCaptureSource::stop() {
    if (!recording_) return;
    recording_->close();
    // The loop thread has stopped reading; hand over what is left of the last buffer.
    if (!recording_->pending.empty() && recording_->channels)
        recording_->tap(recording_->pending.data(),
                        std::uint32_t(recording_->pending.size() / recording_->channels));
    recording_.reset();
}

} // namespace Platform::Audio
