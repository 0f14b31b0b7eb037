"""The reference lives in the package (the demo checks against it too); tests import it from there."""
from tarn_mla.reference import PAGE, PagedCase, make_paged_case, reference_attention, unit_roundoff  # noqa: F401
