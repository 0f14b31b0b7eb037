"""The writer of scaled rows against its definition: per 128-column group, the float32 scale amax / 448
(1 for a group of zeros) and the e4m3 code of each value / scale rounded to nearest, ties to the
even code; the rotary part in bfloat16. The codes are judged by a table of e4m3's values made from
the format itself (1 sign, 4 exponent bits of bias 7, 3 mantissa bits), not by torch's float8 cast."""

import pytest
import torch

import tarn_mla
from tarn_mla._geometry import (HEAD_DIM, HEAD_DIM_V, SCALE_GROUP_COLUMNS, SCALE_GROUPS, SCALED_ROW_ROPE_OFFSET,
                                SCALED_ROW_SCALES_OFFSET)

# The magnitudes of e4m3 codes 0x00-0x7E (0x7F is NaN), ascending with the code.
E4M3_MAGNITUDES = torch.tensor([(c & 7) / 8 * 2.0**-6 if c < 8 else (1 + (c & 7) / 8) * 2.0**((c >> 3) - 7)
                                for c in range(0x7F)], dtype=torch.float64)
assert E4M3_MAGNITUDES[-1] == 448 and E4M3_MAGNITUDES[1] == 2.0**-9


def nearest_even_code(y):
    """The e4m3 byte of each float64 y (|y| <= 448) rounded to nearest, ties to the even code."""
    a = y.abs()
    hi = torch.searchsorted(E4M3_MAGNITUDES, a).clamp(max=len(E4M3_MAGNITUDES) - 1)
    lo = (hi - 1).clamp(min=0)
    below, above = a - E4M3_MAGNITUDES[lo], E4M3_MAGNITUDES[hi] - a
    code = torch.where((above < below) | ((above == below) & (hi % 2 == 0)), hi, lo)
    return code | ((y < 0).long() << 7)


def keys_to_quantise():
    """Rows (10, 576) float32 whose groups have distinct scales, none of them a bfloat16 value but those
    of row 0's first three groups: there group 0 has scale 1 and holds the ties of e4m3 (normal and subnormal) and values
    a truncation would move; group 1 is zeros; group 2 has the scale 2^-10, its ties scaled; group 3
    reaches its amax with a negative value."""
    gen = torch.Generator().manual_seed(5)
    latent = torch.randn(10, SCALE_GROUPS, SCALE_GROUP_COLUMNS, generator=gen)
    latent *= torch.logspace(-6, 4, 40, dtype=torch.float32).view(10, SCALE_GROUPS, 1)  # ten decades of amax
    ties = torch.tensor([1.0625, 1.1875, -1.0625, 2.0**-10, 3 * 2.0**-10, -(5 * 2.0**-10), 232.0, 240.0 + 8,
                         1.1, -1.1, 0.3, 447.0, 448.0])
    row = torch.zeros(SCALE_GROUPS, SCALE_GROUP_COLUMNS)
    row[0, :len(ties)] = ties
    row[2, :len(ties)] = ties * 2.0**-10
    row[3, :8] = torch.tensor([-3.7, 1.0, 2.5, -0.001, 3.69, 0.0, 1e-9, -2.0])
    latent[0] = row
    rope = torch.randn(10, HEAD_DIM - HEAD_DIM_V, generator=gen)
    return latent.flatten(-2), rope


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_scaled_rows_are_written_by_their_definition(dtype):
    latent, rope = (t.to(dtype) for t in keys_to_quantise())
    rows = tarn_mla.quantize_scaled_rows(latent, rope).cpu()
    assert rows.shape == (10, 656) and rows.dtype == torch.uint8

    groups = latent.float().unflatten(-1, (SCALE_GROUPS, SCALE_GROUP_COLUMNS))
    amax = groups.abs().amax(-1)
    want_scales = torch.where(amax > 0, amax / 448, 1.0)  # float32 division, correctly rounded
    distinct = want_scales[1:].flatten()
    assert len(distinct.unique()) == len(distinct), "the fixture's scales must be distinct"
    # (a bfloat16 amax may well have a bfloat16 quotient; float32 keys show a scale rounded to bfloat16)
    assert dtype != torch.float32 or bool((distinct.bfloat16().float() != distinct).all()), \
        "the fixture's scales must not be bfloat16 values"
    scales = rows[:, SCALED_ROW_SCALES_OFFSET:SCALED_ROW_ROPE_OFFSET].contiguous().view(torch.float32)
    bad = (scales != want_scales).nonzero()
    if len(bad):
        r, g = bad[0].tolist()
        pytest.fail(f"row {r}, group {g}: scale {scales[r, g].item()!r}, but amax / 448 is "
                    f"{want_scales[r, g].item()!r} (amax {amax[r, g].item()!r})")

    quotients = (groups / want_scales[..., None]).double().flatten(-2)  # float32 quotients, exact in float64
    want_codes = nearest_even_code(quotients)
    codes = rows[:, :HEAD_DIM_V].long()
    bad = (codes != want_codes).nonzero()
    if len(bad):
        r, c = bad[0].tolist()
        pytest.fail(f"row {r}, column {c} (value {latent[r, c].item()!r}, value / scale {quotients[r, c].item()!r}): "
                    f"code {codes[r, c].item():#04x}, rounding to nearest even gives {want_codes[r, c].item():#04x}")
    peaks = codes.view(10, SCALE_GROUPS, -1).gather(-1, groups.abs().argmax(-1, keepdim=True)).squeeze(-1)
    assert ((peaks[amax > 0] & 0x7F) == 0x7E).all(), "a group's largest magnitude is not code +-448"

    want_rope = rope.to(torch.bfloat16)
    assert torch.equal(rows[:, SCALED_ROW_ROPE_OFFSET:].contiguous().view(torch.bfloat16).view(torch.int16),
                       want_rope.view(torch.int16)), "the rotary part is not its bfloat16 values"
