import pytest

from tavrik import DMA, EMA_CN, FIX, RANK, REF, SMA_CN, Factor, Pricing
from tavrik.interface import UserDefinedLeafFactor
from tavrik.utils import get_leaves, is_transverse, use_dma

close, pe = Factor("close"), Factor("pe_ratio")


def mine(order_book_ids, start_date, end_date):
    raise AssertionError("not called here")


user = UserDefinedLeafFactor("mine", mine)


@pytest.mark.parametrize(
    "factor, expected",
    [
        (close, [close]),
        (close + Pricing.close * pe, [close, pe]),  # one leaf per field name
        (RANK(close - pe) + user, [close, pe, user]),  # under cross-sectional nodes
        (FIX(REF(Factor("open"), 2), "000001.XSHE") / close, [Factor("open"), close]),  # under fixed nodes
        (FIX(RANK(user) + pe, "000001.XSHE"), [user, pe]),  # nested
    ],
)
def test_get_leaves_finds_every_data_leaf_once(factor, expected):
    got = get_leaves(factor)
    assert isinstance(got, list) and len(got) == len(expected)
    assert all(g == e for g, e in zip(got, expected))


@pytest.mark.parametrize(
    "factor, expected",
    [
        (close + 1, False),
        (REF(close, 3), False),
        (EMA_CN(close, 12), True),
        (SMA_CN(close, 5, 2) * 2, True),
        (DMA(close, pe / 100), True),  # per-day weights
        (RANK(EMA_CN(close, 12)), True),  # inside a cross-sectional node
        (FIX(DMA(close, 0.3), "000001.XSHE") - close, True),  # inside a fixed node
        (RANK(close), False),
    ],
)
def test_use_dma(factor, expected):
    assert use_dma(factor) is expected


def test_is_transverse():
    assert is_transverse(RANK(close))
    assert not is_transverse(close) and not is_transverse(FIX(RANK(close), "000001.XSHE"))
