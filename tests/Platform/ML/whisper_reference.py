"""Independent numpy reference of the Whisper model kinds, for the runtime's integration test.

usage: whisper_reference.py <variant folder> <data folder>

Reads from the data folder audio.f32 (the mel input), mel.f32 (the runtime's mel output, used as
the encoder input), encoder.f32 (the runtime's encoder output, used as the decoder input) and
tokens.i32; writes ref_mel.f32, ref_encoder.f32, ref_logits.f32 (one row per token, the whole
sequence at once with causal attention and no cache) and ref_alignment.f32.
"""

import json
import math
import os
import struct
import sys

import numpy as np


def load_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + length])
    body = data[8 + length :]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        dtype = {"F16": np.float16, "F32": np.float32}[entry["dtype"]]
        begin, end = entry["data_offsets"]
        tensors[name] = np.frombuffer(body[begin:end], dtype=dtype).reshape(entry["shape"]).astype(np.float64)
    return tensors


def hyperparameters(folder):
    with open(os.path.join(folder, "model.json")) as f:
        return json.load(f)["hyperparameters"]


def mel_filters(n_mels, sr=16000, n_fft=400):
    # Slaney mel scale, area-normalised triangles (written from the formulas, not from any library).
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0

    def hz_to_mel(hz):
        return hz / f_sp if hz < min_log_hz else min_log_mel + math.log(hz / min_log_hz) / logstep

    def mel_to_hz(mel):
        return np.where(mel < min_log_mel, mel * f_sp, min_log_hz * np.exp(logstep * (mel - min_log_mel)))

    mels = np.linspace(0.0, hz_to_mel(sr / 2), n_mels + 2)
    edges = mel_to_hz(mels)
    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    bank = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        lower, centre, upper = edges[m], edges[m + 1], edges[m + 2]
        rising = (freqs - lower) / (centre - lower)
        falling = (upper - freqs) / (upper - centre)
        bank[m] = np.maximum(0, np.minimum(rising, falling)) * 2.0 / (upper - lower)
    return bank


def log_mel(audio, n_mels):
    n_fft, hop = 400, 160
    padded = np.pad(audio.astype(np.float64), (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    frames = len(audio) // hop
    stft = np.stack([np.fft.rfft(padded[t * hop : t * hop + n_fft] * window) for t in range(frames)], axis=1)
    power = np.abs(stft) ** 2
    mel = mel_filters(n_mels) @ power
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * w + b


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def attention(q, k, v, heads, mask=None, keep_weights=None):
    n, d = q.shape
    dh = d // heads
    out = np.zeros_like(q)
    for h in range(heads):
        s = slice(h * dh, (h + 1) * dh)
        scores = q[:, s] @ k[:, s].T / math.sqrt(dh)
        if mask is not None:
            scores = scores + mask
        scores = np.exp(scores - scores.max(axis=1, keepdims=True))
        scores /= scores.sum(axis=1, keepdims=True)
        if keep_weights is not None:
            keep_weights[h] = scores
        out[:, s] = scores @ v[:, s]
    return out


def linear(t, prefix, x, bias=True):
    y = x @ t[prefix + ".weight"].T
    return y + t[prefix + ".bias"] if bias else y


def conv1d(x, w, b, stride):
    # x [channels, frames], w [out, in, 3], padding 1
    padded = np.pad(x, ((0, 0), (1, 1)))
    frames = (x.shape[1] + 2 - 3) // stride + 1
    out = np.zeros((w.shape[0], frames))
    for k in range(3):
        out += w[:, :, k] @ padded[:, k : k + stride * (frames - 1) + 1 : stride]
    return out + b[:, None]


def encoder(t, hp, mel):
    x = gelu(conv1d(mel, t["model.encoder.conv1.weight"], t["model.encoder.conv1.bias"], 1))
    x = gelu(conv1d(x, t["model.encoder.conv2.weight"], t["model.encoder.conv2.bias"], 2)).T
    x = x + t["model.encoder.embed_positions.weight"]
    for l in range(hp["n_audio_layer"]):
        p = f"model.encoder.layers.{l}."
        h = layer_norm(x, t[p + "self_attn_layer_norm.weight"], t[p + "self_attn_layer_norm.bias"])
        a = attention(linear(t, p + "self_attn.q_proj", h), linear(t, p + "self_attn.k_proj", h, False),
                      linear(t, p + "self_attn.v_proj", h), hp["n_audio_head"])
        x = x + linear(t, p + "self_attn.out_proj", a)
        h = layer_norm(x, t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"])
        x = x + linear(t, p + "fc2", gelu(linear(t, p + "fc1", h)))
    x = layer_norm(x, t["model.encoder.layer_norm.weight"], t["model.encoder.layer_norm.bias"])
    return x.T  # [width, frames]


def decoder(t, hp, encoder_out, tokens):
    n = len(tokens)
    frames = encoder_out.T
    x = t["model.decoder.embed_tokens.weight"][tokens] + t["model.decoder.embed_positions.weight"][:n]
    causal = np.triu(np.full((n, n), -np.inf), 1)
    heads = hp["n_text_head"]
    alignment = np.zeros((n, frames.shape[0]))
    pairs = hp.get("alignment_heads", [])
    for l in range(hp["n_text_layer"]):
        p = f"model.decoder.layers.{l}."
        h = layer_norm(x, t[p + "self_attn_layer_norm.weight"], t[p + "self_attn_layer_norm.bias"])
        a = attention(linear(t, p + "self_attn.q_proj", h), linear(t, p + "self_attn.k_proj", h, False),
                      linear(t, p + "self_attn.v_proj", h), heads, causal)
        x = x + linear(t, p + "self_attn.out_proj", a)
        h = layer_norm(x, t[p + "encoder_attn_layer_norm.weight"], t[p + "encoder_attn_layer_norm.bias"])
        weights = {}
        a = attention(linear(t, p + "encoder_attn.q_proj", h), linear(t, p + "encoder_attn.k_proj", frames, False),
                      linear(t, p + "encoder_attn.v_proj", frames), heads, keep_weights=weights)
        for layer, head in pairs:
            if layer == l:
                alignment += weights[head] / len(pairs)
        x = x + linear(t, p + "encoder_attn.out_proj", a)
        h = layer_norm(x, t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"])
        x = x + linear(t, p + "fc2", gelu(linear(t, p + "fc1", h)))
    x = layer_norm(x, t["model.decoder.layer_norm.weight"], t["model.decoder.layer_norm.bias"])
    return x @ t["model.decoder.embed_tokens.weight"].T, alignment


def main():
    variant, data = sys.argv[1], sys.argv[2]
    read = lambda name, dtype=np.float32: np.fromfile(os.path.join(data, name), dtype=dtype)
    write = lambda name, array: np.asarray(array, dtype=np.float32).tofile(os.path.join(data, name))

    mel_hp = hyperparameters(os.path.join(variant, "MelSpectrogram.mlmodelc"))
    write("ref_mel.f32", log_mel(read("audio.f32"), mel_hp["n_mels"]))

    enc_dir = os.path.join(variant, "AudioEncoder.mlmodelc")
    enc_hp = hyperparameters(enc_dir)
    mel = read("mel.f32").astype(np.float64).reshape(enc_hp["n_mels"], -1)
    write("ref_encoder.f32", encoder(load_safetensors(os.path.join(enc_dir, "weights.safetensors")), enc_hp, mel))

    dec_dir = os.path.join(variant, "TextDecoder.mlmodelc")
    dec_hp = hyperparameters(dec_dir)
    enc = read("encoder.f32").astype(np.float64).reshape(dec_hp["n_audio_state"], -1)
    logits, alignment = decoder(load_safetensors(os.path.join(dec_dir, "weights.safetensors")), dec_hp, enc,
                                read("tokens.i32", np.int32))
    write("ref_logits.f32", logits)
    write("ref_alignment.f32", alignment)


if __name__ == "__main__":
    main()
