"""Shows how the tile scheduler spreads a realistic decoding batch over the multiprocessors.

    python -m tarn_mla.demo
"""

from __future__ import annotations

import torch

import tarn_mla

BLOCK_N = 64           # keys per key block (one cache page)
FIXED_OVERHEAD = 5     # cost of one piece, in key blocks


def describe_schedule(seqlens: list[int], num_heads_q: int, num_heads_k: int, seqlen_q: int = 1) -> str:
    rows_per_head_k = seqlen_q * num_heads_q // num_heads_k
    cache_seqlens = torch.tensor(seqlens, dtype=torch.int32, device=tarn_mla.device_type)
    metadata, num_splits = tarn_mla.get_mla_metadata(cache_seqlens, rows_per_head_k, num_heads_k)
    metadata, num_splits = metadata.cpu().tolist(), num_splits.cpu().tolist()

    out = [f"batch of {len(seqlens)} sequences, key lengths {seqlens}",
           f"{num_heads_q} query heads over {num_heads_k} KV head(s), query length {seqlen_q}: "
           f"{rows_per_head_k} folded rows per KV head",
           f"num_sm_parts = {len(metadata)} (one metadata row per partition)", "",
           "partition  from (seq, key)  to (seq, key)   first piece  cost (blocks + overheads)"]
    i = 0
    while i < len(metadata):
        begin_idx, begin_seqlen, end_idx, end_seqlen, begin_split = metadata[i][:5]
        if begin_idx >= len(seqlens):
            out.append(f"{i:9d}  idle" if i == len(metadata) - 1 else f"{i:4d}-{len(metadata) - 1:<4d}  idle")
            break
        # a run of partitions that each take an equal slice out of one long sequence reads as one line
        span = end_seqlen - begin_seqlen
        j = i
        while (j + 1 < len(metadata) and metadata[j + 1][0] == metadata[j + 1][2] == begin_idx == end_idx
               and metadata[j + 1][3] - metadata[j + 1][1] == span and metadata[j + 1][3] < seqlens[begin_idx]):
            j += 1
        if j > i + 1:
            last = metadata[j]
            out.append(f"{i:4d}-{j:<4d}  ({begin_idx:3d}, {begin_seqlen:6d})    ({last[2]:3d}, {last[3]:6d})    "
                       f"{begin_split:5d}-{last[4]:<5d}  {span // BLOCK_N + FIXED_OVERHEAD:5d} each "
                       f"({j - i + 1} slices of {span} keys)")
            i = j + 1
            continue
        cost = 0
        for b in range(begin_idx, end_idx + 1):
            start = begin_seqlen if b == begin_idx else 0
            stop = end_seqlen if b == end_idx else seqlens[b]
            cost += -(-stop // BLOCK_N) - start // BLOCK_N + FIXED_OVERHEAD
        out.append(f"{i:9d}  ({begin_idx:3d}, {begin_seqlen:6d})    ({end_idx:3d}, {end_seqlen:6d})    "
                   f"{begin_split:11d}  {cost:5d}")
        i += 1
    out += ["", "sequence  key length  pieces  split slots"]
    for b, length in enumerate(seqlens):
        first, last = num_splits[b], num_splits[b + 1]
        out.append(f"{b:8d}  {length:10d}  {last - first:6d}  {first}..{last - 1}")
    out.append(f"total pieces {num_splits[-1]} (at most batch + partitions - 1 = "
               f"{len(seqlens) + len(metadata) - 1})")
    return "\n".join(out)


def main() -> None:
    print(f"tarn_mla {tarn_mla.backend.kind} module {tarn_mla.namespace}, tensors on {tarn_mla.device_type}")
    print()
    # A decoding step: 128 query heads share one latent KV head; one long context among short ones.
    seqlens = [1200, 4096, 35000, 64, 0, 777, 2500, 150, 9000, 3100, 640, 1]
    print(describe_schedule(seqlens, num_heads_q=128, num_heads_k=1))


if __name__ == "__main__":
    main()
