"""Fused single-pass kernels for training the Full twin quickly on a CPU.

The first encoder scales carry maps of 32 channels x 511 (and 255) positions for every frame.
Written as separate tensor operations, each temporal block (two depthwise 3-tap convolutions, a
sum, the two-slope unit and the residual sum) walks these maps a dozen times forward and twice
that backward, and a training step is bound by memory traffic. Here a block is one C++ loop
that reads the current and the delayed input once and writes its output once; the backward pass
recomputes the unit's input instead of keeping it, and returns every gradient in one more pass.
The same holds for the two-slope unit after each encoder convolution. The GRUs' recurrence
runs without a graph per frame, and its weights' gradients come from one product over all frames.
The C++ loops run on torch's threads (OpenMP), the backward ones sequence by sequence or channel
by channel, with every sum taken in a fixed order.

The kernels compute in single precision and are for training only; the reference path of
FullTwin (float64 for the engine parity data) stays as it is. tests/test_fused.py checks that
both paths agree, values and gradients.

The extension is compiled once per machine (about 20 s) into ~/.cache/sonolve-extensions
(or $SONOLVE_EXTENSIONS).
"""

import os
from pathlib import Path

import torch

_SOURCE = r"""
#include <torch/extension.h>
#include <vector>

namespace {

// Taps of F.conv1d with padding 1: out[w] = t0 in[w - 1] + t1 in[w] + t2 in[w + 1].
inline void block_row_mix(const float* cur, const float* del, const float* ct, const float* dt, float bias,
                          float* m, int64_t W) {
    for (int64_t w = 0; w < W; ++w)
        m[w] = bias + ct[1] * cur[w] + dt[1] * del[w];
    for (int64_t w = 1; w < W; ++w)
        m[w] += ct[0] * cur[w - 1] + dt[0] * del[w - 1];
    for (int64_t w = 0; w + 1 < W; ++w)
        m[w] += ct[2] * cur[w + 1] + dt[2] * del[w + 1];
}

}  // namespace

// x [B, T, C, W], history [B, D, C, W] (the block's inputs of the D frames before x, oldest first).
torch::Tensor block_forward(torch::Tensor x, torch::Tensor history, torch::Tensor delayed_taps,
                            torch::Tensor current_taps, torch::Tensor bias, torch::Tensor neg,
                            torch::Tensor shift, torch::Tensor pos) {
    x = x.contiguous(); history = history.contiguous();
    auto dtaps = delayed_taps.contiguous(); auto ctaps = current_taps.contiguous();
    auto y = torch::empty_like(x);
    const int64_t B = x.size(0), T = x.size(1), C = x.size(2), W = x.size(3), D = history.size(1);
    const float* X = x.data_ptr<float>();
    const float* H = history.data_ptr<float>();
    const float* DT = dtaps.data_ptr<float>();
    const float* CT = ctaps.data_ptr<float>();
    const float* BI = bias.contiguous().data_ptr<float>();
    const float* NG = neg.contiguous().data_ptr<float>();
    const float* SH = shift.contiguous().data_ptr<float>();
    const float* PS = pos.contiguous().data_ptr<float>();
    float* Y = y.data_ptr<float>();
    at::parallel_for(0, B * T, 1, [&](int64_t begin, int64_t end) {
        std::vector<float> m(W);
        for (int64_t bt = begin; bt < end; ++bt) {
            const int64_t b = bt / T, t = bt % T;
            const float* cur = X + bt * C * W;
            const float* del = t >= D ? X + (bt - D) * C * W : H + (b * D + t) * C * W;
            float* out = Y + bt * C * W;
            for (int64_t c = 0; c < C; ++c) {
                block_row_mix(cur + c * W, del + c * W, CT + 3 * c, DT + 3 * c, BI[c], m.data(), W);
                const float n = NG[c], p = PS[c], s = SH[c];
                const float* xc = cur + c * W;
                float* yc = out + c * W;
                for (int64_t w = 0; w < W; ++w)
                    yc[w] = xc[w] + ((m[w] < 0.0f ? n : p) * m[w] + s);
            }
        }
    });
    return y;
}

// Gradients: x, history, delayed taps, current taps, bias, neg, shift, pos.
std::vector<torch::Tensor> block_backward(torch::Tensor g, torch::Tensor x, torch::Tensor history,
                                          torch::Tensor delayed_taps, torch::Tensor current_taps,
                                          torch::Tensor bias, torch::Tensor neg, torch::Tensor shift,
                                          torch::Tensor pos) {
    g = g.contiguous(); x = x.contiguous(); history = history.contiguous();
    auto dtaps = delayed_taps.contiguous(); auto ctaps = current_taps.contiguous();
    const int64_t B = x.size(0), T = x.size(1), C = x.size(2), W = x.size(3), D = history.size(1);
    auto gx = g.clone();
    auto gh = torch::zeros_like(history);
    const float* G = g.data_ptr<float>();
    const float* X = x.data_ptr<float>();
    const float* H = history.data_ptr<float>();
    const float* DT = dtaps.data_ptr<float>();
    const float* CT = ctaps.data_ptr<float>();
    const float* BI = bias.contiguous().data_ptr<float>();
    const float* NG = neg.contiguous().data_ptr<float>();
    const float* PS = pos.contiguous().data_ptr<float>();
    float* GX = gx.data_ptr<float>();
    float* GH = gh.data_ptr<float>();
    // Per sequence and channel: delayed taps (3), current taps (3), bias, neg, shift, pos. Each
    // sequence sums into its own rows, which are added up in a fixed order afterwards, so the
    // result does not depend on how the sequences are shared among threads.
    std::vector<double> sums(B * C * 10, 0.0);
    // Within a sequence the frames run in order (a frame's delayed gradient lands on an earlier
    // frame of the same sequence); the sequences are independent.
    at::parallel_for(0, B, 1, [&](int64_t first, int64_t last) {
        std::vector<float> m(W), gm(W);
        for (int64_t b = first; b < last; ++b) {
            for (int64_t t = 0; t < T; ++t) {
                const int64_t bt = b * T + t;
                const float* cur = X + bt * C * W;
                const bool in_x = t >= D;
                const float* del = in_x ? X + (bt - D) * C * W : H + (b * D + t) * C * W;
                float* gdel = in_x ? GX + (bt - D) * C * W : GH + (b * D + t) * C * W;
                float* gcur = GX + bt * C * W;
                const float* gy = G + bt * C * W;
                for (int64_t c = 0; c < C; ++c) {
                    const float* ct = CT + 3 * c;
                    const float* dt = DT + 3 * c;
                    const float* xc = cur + c * W;
                    const float* dc = del + c * W;
                    const float* gc = gy + c * W;
                    block_row_mix(xc, dc, ct, dt, BI[c], m.data(), W);
                    const float n = NG[c], p = PS[c];
                    // Row sums in double: the weights' gradients are sums over every row, whose terms
                    // cancel, so single-precision rows lose more than the float twin's reductions do.
                    double sg = 0.0, sgm = 0.0, sneg = 0.0, sall = 0.0;
                    float* gmp = gm.data();
                    const float* mp = m.data();
                    for (int64_t w = 0; w < W; ++w) {
                        const float mw = mp[w];
                        const float below = mw < 0.0f ? 1.0f : 0.0f;
                        const float gmw = gc[w] * (mw < 0.0f ? n : p);
                        gmp[w] = gmw;
                        sg += gc[w];
                        sgm += gmw;
                        const float gmv = gc[w] * mw;
                        sall += gmv;
                        sneg += gmv * below;
                    }
                    const double spos = sall - sneg;
                    double c0 = 0.0, c1 = 0.0, c2 = 0.0, d0 = 0.0, d1 = 0.0, d2 = 0.0;
                    for (int64_t w = 0; w < W; ++w) {
                        c1 += gm[w] * xc[w];
                        d1 += gm[w] * dc[w];
                    }
                    for (int64_t w = 1; w < W; ++w) {
                        c0 += gm[w] * xc[w - 1];
                        d0 += gm[w] * dc[w - 1];
                    }
                    for (int64_t w = 0; w + 1 < W; ++w) {
                        c2 += gm[w] * xc[w + 1];
                        d2 += gm[w] * dc[w + 1];
                    }
                    float* gxc = gcur + c * W;
                    float* gdc = gdel + c * W;
                    for (int64_t w = 0; w < W; ++w) {
                        gxc[w] += ct[1] * gm[w];
                        gdc[w] += dt[1] * gm[w];
                    }
                    for (int64_t w = 0; w + 1 < W; ++w) {
                        gxc[w] += ct[0] * gm[w + 1];
                        gdc[w] += dt[0] * gm[w + 1];
                    }
                    for (int64_t w = 1; w < W; ++w) {
                        gxc[w] += ct[2] * gm[w - 1];
                        gdc[w] += dt[2] * gm[w - 1];
                    }
                    double* a = sums.data() + (b * C + c) * 10;
                    a[0] += d0; a[1] += d1; a[2] += d2; a[3] += c0; a[4] += c1; a[5] += c2;
                    a[6] += sgm; a[7] += sneg; a[8] += sg; a[9] += spos;
                }
            }
        }
    });
    std::vector<double> acc(C * 10, 0.0);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t i = 0; i < C * 10; ++i)
            acc[i] += sums[b * C * 10 + i];
    auto table = torch::from_blob(acc.data(), {C, 10}, torch::kFloat64).to(torch::kFloat32);
    return {gx, gh, table.slice(1, 0, 3).contiguous(), table.slice(1, 3, 6).contiguous(),
            table.select(1, 6).contiguous(), table.select(1, 7).contiguous(),
            table.select(1, 8).contiguous(), table.select(1, 9).contiguous()};
}

// Two-slope unit over x [N, C, W] with per-channel parameters.
torch::Tensor slope_forward(torch::Tensor x, torch::Tensor bias, torch::Tensor neg, torch::Tensor shift,
                            torch::Tensor pos) {
    x = x.contiguous();
    auto y = torch::empty_like(x);
    const int64_t N = x.size(0), C = x.size(1), W = x.size(2);
    const float* X = x.data_ptr<float>();
    const float* BI = bias.contiguous().data_ptr<float>();
    const float* NG = neg.contiguous().data_ptr<float>();
    const float* SH = shift.contiguous().data_ptr<float>();
    const float* PS = pos.contiguous().data_ptr<float>();
    float* Y = y.data_ptr<float>();
    at::parallel_for(0, N * C, 1, [&](int64_t begin, int64_t end) {
        for (int64_t nc = begin; nc < end; ++nc) {
            const int64_t c = nc % C;
            const float b = BI[c], n = NG[c], s = SH[c], p = PS[c];
            const float* xc = X + nc * W;
            float* yc = Y + nc * W;
            for (int64_t w = 0; w < W; ++w) {
                const float v = xc[w] + b;
                yc[w] = (v < 0.0f ? n : p) * v + s;
            }
        }
    });
    return y;
}

// Gradients: x, bias, neg, shift, pos.
std::vector<torch::Tensor> slope_backward(torch::Tensor g, torch::Tensor x, torch::Tensor bias,
                                          torch::Tensor neg, torch::Tensor pos) {
    g = g.contiguous(); x = x.contiguous();
    auto gx = torch::empty_like(x);
    const int64_t N = x.size(0), C = x.size(1), W = x.size(2);
    const float* G = g.data_ptr<float>();
    const float* X = x.data_ptr<float>();
    const float* BI = bias.contiguous().data_ptr<float>();
    const float* NG = neg.contiguous().data_ptr<float>();
    const float* PS = pos.contiguous().data_ptr<float>();
    float* GX = gx.data_ptr<float>();
    std::vector<double> acc(C * 4, 0.0);
    // One channel's rows all go to one thread, in order: the sums do not depend on the threads.
    at::parallel_for(0, C, 1, [&](int64_t first, int64_t last) {
        for (int64_t c = first; c < last; ++c) {
            for (int64_t row = 0; row < N; ++row) {
                const int64_t nc = row * C + c;
                const float b = BI[c], n = NG[c], p = PS[c];
                const float* xc = X + nc * W;
                const float* gc = G + nc * W;
                float* gxc = GX + nc * W;
                double sgx = 0.0, sneg = 0.0, sg = 0.0, sall = 0.0;  // in double, as in the block's rows
                for (int64_t w = 0; w < W; ++w) {
                    const float v = xc[w] + b;
                    const float below = v < 0.0f ? 1.0f : 0.0f;
                    const float d = gc[w] * (v < 0.0f ? n : p);
                    gxc[w] = d;
                    sgx += d;
                    sg += gc[w];
                    const float gv = gc[w] * v;
                    sall += gv;
                    sneg += gv * below;
                }
                const double spos = sall - sneg;
                double* a = acc.data() + 4 * c;
                a[0] += sgx; a[1] += sneg; a[2] += sg; a[3] += spos;
            }
        }
    });
    auto table = torch::from_blob(acc.data(), {C, 4}, torch::kFloat64).to(torch::kFloat32);
    return {gx, table.select(1, 0).contiguous(), table.select(1, 1).contiguous(),
            table.select(1, 2).contiguous(), table.select(1, 3).contiguous()};
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
    m.def("block_forward", &block_forward);
    m.def("block_backward", &block_backward);
    m.def("slope_forward", &slope_forward);
    m.def("slope_backward", &slope_backward);
}
"""

_module = None


def kernels():
    """The compiled extension (built on first use, then only loaded)."""
    global _module
    if _module is None:
        from torch.utils import cpp_extension
        build = Path(os.environ.get("SONOLVE_EXTENSIONS", Path.home() / ".cache" / "sonolve-extensions")) / "full_fused"
        build.mkdir(parents=True, exist_ok=True)
        source = build / "fused.cpp"
        # Rewritten only when changed: a fresh timestamp would make every load a rebuild.
        if not source.exists() or source.read_text() != _SOURCE:
            source.write_text(_SOURCE)
        # Reassociated sums let the compiler vectorise the reductions; no assumption about
        # infinities or NaN is made. OpenMP: without it at::parallel_for runs on one thread.
        flags = ["-O3", "-march=native", "-fno-math-errno", "-fno-trapping-math", "-fassociative-math",
                 "-fno-signed-zeros", "-fopenmp"]
        _module = cpp_extension.load("sonolve_full_fused", [str(source)], extra_cflags=flags,
                                     extra_ldflags=["-fopenmp"], build_directory=str(build), verbose=False)
    return _module


class _Block(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, history, delayed_taps, current_taps, bias, neg, shift, pos):
        ctx.save_for_backward(x, history, delayed_taps, current_taps, bias, neg, shift, pos)
        return kernels().block_forward(x, history, delayed_taps, current_taps, bias, neg, shift, pos)

    @staticmethod
    def backward(ctx, grad):
        return tuple(kernels().block_backward(grad, *ctx.saved_tensors))


class _Slope(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, bias, neg, shift, pos):
        ctx.save_for_backward(x, bias, neg, pos)
        return kernels().slope_forward(x, bias, neg, shift, pos)

    @staticmethod
    def backward(ctx, grad):
        x, bias, neg, pos = ctx.saved_tensors
        gx, gbias, gneg, gshift, gpos = kernels().slope_backward(grad, x, bias, neg, pos)
        return gx, gbias, gneg, gshift, gpos


def temporal_block(x, history, delayed_taps, current_taps, bias, neg, shift, pos):
    """x [B, T, C, W] + unit(delayed taps on the input d frames back + current taps on x); history
    [B, d, C, W] holds the block's inputs of the d frames before x."""
    return _Block.apply(x, history, delayed_taps, current_taps, bias, neg, shift, pos)


def two_slope(x, bias, neg, shift, pos):
    """The two-slope unit over x [N, C, W] with per-channel parameters."""
    return _Slope.apply(x, bias, neg, shift, pos)



def _clamped_sigmoid_and_slope(x, floor):
    """The engine's clamped logistic gate and its derivative (zero where the clamp holds)."""
    inside = (x > -7.0) & (x <= 7.0)
    s = torch.sigmoid(torch.clamp(x, -7.0, 7.0))
    return torch.where(x <= -7.0, torch.full_like(x, floor), s), torch.where(inside, s * (1.0 - s), torch.zeros_like(x))


class _GruSequence(torch.autograd.Function):
    """The recurrence of the clamped-sigmoid GRU over its input terms [B, T, 3H] (W_ih x + b_ih,
    computed for the whole sequence beforehand).

    Left to autograd, every frame's step adds a full-size gradient of W_hh, which made the three
    GRUs most of a training step. Here the backward pass runs only the state's gradient frame by
    frame and then forms the weight's gradient in one product over all frames."""

    @staticmethod
    def forward(ctx, input_terms, h0, weight_hh, bias_hh, floor):
        batch, frames, width = input_terms.shape[0], input_terms.shape[1], h0.shape[-1]
        previous = input_terms.new_empty(batch, frames, width)  # the state each frame starts from
        saved = {name: input_terms.new_empty(batch, frames, width) for name in ("r", "z", "n", "hn", "dr", "dz")}
        h = h0
        for t in range(frames):
            xr, xz, xn = input_terms[:, t].chunk(3, dim=-1)
            hr, hz, hn = torch.addmm(bias_hh, h, weight_hh.t()).chunk(3, dim=-1)
            r, dr = _clamped_sigmoid_and_slope(xr + hr, floor)
            z, dz = _clamped_sigmoid_and_slope(xz + hz, floor)
            n = torch.tanh(xn + r * hn)
            previous[:, t] = h
            for name, value in (("r", r), ("z", z), ("n", n), ("hn", hn), ("dr", dr), ("dz", dz)):
                saved[name][:, t] = value
            h = (h - n) * z + n
        outputs = torch.cat([previous[:, 1:], h.unsqueeze(1)], dim=1)
        ctx.save_for_backward(previous, weight_hh, *saved.values())
        return outputs

    @staticmethod
    def backward(ctx, grad):
        previous, weight_hh, r, z, n, hn, dr, dz = ctx.saved_tensors
        frames, width = previous.shape[1], previous.shape[2]
        # Per frame, what the state's gradient is multiplied by on each path (all frames at once).
        to_n = (1.0 - z) * (1.0 - n * n)   # d(tanh input)/dh
        to_z = (previous - n) * dz         # d(z input)/dh
        to_r = hn * dr                     # d(r input)/d(tanh input)
        input_grads = torch.empty(previous.shape[0], frames, 3 * width, dtype=previous.dtype)
        state_grads = torch.empty_like(input_grads)
        carry = torch.zeros_like(previous[:, 0])
        for t in range(frames - 1, -1, -1):
            dh = grad[:, t] + carry
            dn = dh * to_n[:, t]
            dzi = dh * to_z[:, t]
            dri = dn * to_r[:, t]
            input_grads[:, t] = torch.cat([dri, dzi, dn], dim=-1)
            terms = torch.cat([dri, dzi, dn * r[:, t]], dim=-1)
            state_grads[:, t] = terms
            carry = dh * z[:, t] + terms @ weight_hh
        weight_grad = state_grads.reshape(-1, 3 * width).t() @ previous.reshape(-1, width)
        return input_grads, carry, weight_grad, state_grads.sum(dim=(0, 1)), None


def gru_sequence(input_terms, h0, weight_hh, bias_hh, floor):
    """The GRU's outputs [B, T, H] for input terms [B, T, 3H] from state h0 [B, H]; r gates the
    whole recurrent term (W_hn h + b_hn) and the gates are clamped logistics floored at floor."""
    return _GruSequence.apply(input_terms, h0, weight_hh, bias_hh, floor)
