import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest

import tavrik
import tavrik.leaf as leaf_mod
from tavrik.exception import TavrikUserException
from tavrik.interface import BinaryCombinedFactor, LeafFactor
from tavrik.leaf import Factor, Fundamentals, Pricing, _Factor

PRICING = ["open", "close", "high", "low", "volume", "total_turnover"]


def fields(cls):
    return [k for k in vars(cls) if not k.startswith("__")]


def test_module_surface():
    assert leaf_mod.__all__ == ["Pricing", "Fundamentals", "Factor"]
    assert _Factor.__bases__ == (LeafFactor,) and _Factor.__doc__ is None
    for cls in (Pricing, Fundamentals):
        assert type(cls) is type and cls.__bases__ == (object,) and cls.__doc__ is None
    assert (tavrik.Factor, tavrik.Pricing, tavrik.Fundamentals) == (Factor, Pricing, Fundamentals)


def test_interning():
    assert Factor("close") is Factor("close") is Pricing.close
    assert Fundamentals.market_cap is Factor("market_cap") is Fundamentals.market_cap
    assert leaf_mod._factors["close"] is Pricing.close


def test_namespaces_hold_the_interned_leaves_of_their_own_names():
    assert fields(Pricing) == PRICING
    names = fields(Fundamentals)
    assert len(names) == 301 and len(set(names) | set(PRICING)) == 307
    assert names[0] == "num_trades" and names[-1] == "capital"
    for cls in (Pricing, Fundamentals):
        for name in fields(cls):
            leaf = getattr(cls, name)
            assert type(leaf) is _Factor and leaf.name == name and leaf is Factor(name)
    # pairs that differ only by a suffix are separate fields; typos kept as the client spells them
    for a, b in [
        ("a_share_market_val", "a_share_market_val_2"),
        ("ev", "ev_2"),
        ("pe_ratio", "pe_ratio_1"),
        ("unrealised_investment_losses", "unrealised_investment_loss"),
        ("cash_from_operating_activities", "cash_flow_from_operating_activities"),
        ("capital", "paid_in_capital"),
    ]:
        assert getattr(Fundamentals, a) is not getattr(Fundamentals, b)
        assert not (getattr(Fundamentals, a) == getattr(Fundamentals, b))
    for typo in ("invesment_profit_to_profit_before_tax", "devidend_receivable", "walfare_payable"):
        assert hasattr(Fundamentals, typo)
    # spot checks of position (1-based) in the definition order
    for pos, name in [
        (11, "pe_ratio_1"),
        (63, "invesment_profit_to_profit_before_tax"),
        (150, "income_tax_refund"),
        (222, "paid_in_capital"),
        (258, "walfare_payable"),
    ]:
        assert names[pos - 1] == name
    for cls, name in [(Pricing, "num_trades"), (Fundamentals, "close"), (Pricing, "close_unadjusted")]:
        with pytest.raises(AttributeError):
            getattr(cls, name)


def test_table_after_import_holds_exactly_the_307_fields():
    code = textwrap.dedent("""
        from tavrik.leaf import _factors, Factor, Fundamentals
        n = len(_factors)
        Factor("walfare_payable"); Factor("close")
        print(n, len(_factors), _factors["close"] is Factor("close"))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.split() == ["307", "307", "True"], out.stderr


def test_equality_and_hash_go_by_name():
    close = Factor("close")
    direct = _Factor("close")
    assert direct is not close and direct == close and close == direct
    assert {direct, close} == {close} and len({direct, close}) == 1
    assert hash(close) == hash("close") and hash(_Factor(5)) == hash(5)
    for other in (Factor("open"), "close", 3, None, close + 0):
        assert (close == other) is False
        assert (other == close) is False
    not_equal = close != close
    assert isinstance(not_equal, BinaryCombinedFactor)
    with pytest.raises(TavrikUserException, match="please use IF instead"):
        bool(not_equal)


def test_leaf_protocol_and_repr():
    f = Factor("pb_ratio")
    assert f.expr is f and f.dependencies == [f] and f.dependencies is not f.dependencies
    assert f.shift == 0
    assert repr(f) == "Factor('pb_ratio')" and repr(_Factor(5)) == "Factor(5)"
    assert repr(Pricing.close / Pricing.open - 1).startswith(
        "subtract({}(Factor('close'), Factor('open')), <tavrik.interface.ConstantFactor".format(np.true_divide.__name__)
    )
    assert _Factor(name="x").name == "x"


def test_factor_arguments():
    before = dict(leaf_mod._factors)
    for call in (lambda: Factor(["close"]), lambda: Factor(name="close"), lambda: Factor(), lambda: Factor("a", "b")):
        with pytest.raises(TypeError):
            call()
    assert leaf_mod._factors == before
    unknown = Factor("no_such_field_anywhere")
    assert leaf_mod._factors["no_such_field_anywhere"] is unknown
    with pytest.raises(TypeError):
        hash(_Factor(["close"]))


def test_get_series_forwards_to_the_data_source():
    calls = []
    ds = types.SimpleNamespace(get_factor=lambda *a, **k: calls.append((a, k)) or "result")
    f = Factor("close")
    assert f.get_series(ds, "000001.XSHE", "2024-01-05", 20) == "result"
    assert f.get_series(data_source=ds, order_book_id="A", end_date="e", length=1) == "result"
    assert calls == [(("000001.XSHE", "close", "2024-01-05", 20), {}), (("A", "close", "e", 1), {})]
    with pytest.raises(AttributeError):
        f.get_series(object(), "A", "e", 1)


class SlowName:
    """A field name whose hashing lets other threads run in between."""

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        time.sleep(0.002)
        return hash(self.key)

    def __eq__(self, other):
        return isinstance(other, SlowName) and other.key == self.key


def test_concurrent_interning_hands_out_one_leaf_per_name():
    results = []
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        results.append(Factor(SlowName("racy_field")))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and all(r is results[0] for r in results)
    assert leaf_mod._factors[SlowName("racy_field")] is results[0]
