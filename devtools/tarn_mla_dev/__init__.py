"""Development tools of tarn_mla, kept beside the package and not installed with it.

- ``reference``: attention over a paged cache in float64 and the paged decoding cases the tests,
  the demo and the benchmark run;
- ``demo``: ``python -m tarn_mla_dev.demo`` (``make demo``), one checked decoding step and a checked
  greedy generation;
- ``benchmark`` and ``peer``: what ``bench/attention_bench.py`` measures, the device peaks, and a
  peer's decode on the same inputs;
- ``perf_model``: ``python -m tarn_mla_dev.perf_model``, the performance model of
  docs/performance_model.md;
- ``timing``: wall-clock and GPU-event timing.

They import the installed package (``tarn_mla``); the package never imports them. In the project's
venv the Makefile puts ``devtools`` on the path beside ``torch-ext``.
"""
