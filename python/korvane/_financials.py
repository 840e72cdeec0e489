"""Financial-report fields of the sample market, derived from a few core
quantities per stock and report period.

Every array is (report periods, stocks).  Flows (revenue, profits, cash flows)
are trailing twelve-month amounts; ratios are plain fractions; growth fields
("inc_*") are year-on-year changes against the report four periods earlier.
Line items that the core quantities do not fix are stable per-stock shares of
their natural total (assets, liabilities, equity, revenue) with a little noise
from period to period.
"""

import numpy as np

from .schema import FINANCIAL_FIELDS

# Line items as a typical share of a total: {total: {field: share}}.
_SHARES = {
    "total_assets": {
        "financial_asset_held_for_trading": 0.01,
        "cash_equivalent": 0.02,
        "bill_receivable": 0.02,
        "devidend_receivable": 0.001,
        "interest_receivable": 0.001,
        "bad_debt_reserve": 0.005,
        "prepayment": 0.02,
        "subsidy_receivable": 0.001,
        "prepaid_tax": 0.003,
        "deferred_expense": 0.002,
        "contract_work": 0.01,
        "other_current_assets": 0.015,
        "financial_asset_available_for_sale": 0.02,
        "financial_asset_hold_to_maturity": 0.005,
        "real_estate_investment": 0.01,
        "long_term_equity_investment": 0.04,
        "long_term_receivables": 0.01,
        "engineer_material": 0.003,
        "construction_in_progress": 0.04,
        "fixed_asset_to_be_disposed": 0.001,
        "capitalized_biological_assets": 0.002,
        "oil_and_gas_assets": 0.002,
        "intangible_assets": 0.04,
        "impairment_intangible_assets": 0.001,
        "goodwill": 0.03,
        "long_term_deferred_expenses": 0.005,
        "deferred_income_tax_assets": 0.01,
        "other_non_current_assets": 0.01,
        "current_investment": 0.01,
        "current_investment_reserve": 0.0005,
        "other_accts_receivable": 0.02,
        "other_receivables": 0.02,
        "inventory_depreciation_reserve": 0.003,
        "long_term_debt_investment": 0.005,
        "other_long_term_investment": 0.005,
        "provision_long_term_investment": 0.001,
        "cost_fixed_assets": 0.35,
        "accumulated_depreciation": 0.12,
        "depreciation_reserve": 0.003,
        "deferred_charges": 0.002,
        "other_long_term_assets": 0.01,
        "inventory": 0.12,
        "accts_receivable": 0.1,
        "cash": 0.12,
    },
    "total_liabilities": {
        "financial_liabilities": 0.01,
        "notes_payable": 0.05,
        "accts_payable": 0.15,
        "advance_from_customers": 0.06,
        "proxy_sale_revenue": 0.001,
        "payroll_payable": 0.02,
        "dividend_payable": 0.005,
        "tax_payable": 0.02,
        "interest_payable": 0.005,
        "other_fees_payable": 0.005,
        "other_payable": 0.04,
        "accrued_expense": 0.01,
        "estimated_liabilities": 0.005,
        "deferred_income": 0.01,
        "other_current_liabilities": 0.01,
        "long_term_payable": 0.02,
        "grants_received": 0.002,
        "deferred_income_tax_liabilities": 0.01,
        "other_non_current_liabilities": 0.01,
        "long_term_debt_due_one_year": 0.03,
        "non_current_debt_due_one_year": 0.03,
        "provision": 0.005,
        "deferred_revenue": 0.01,
        "walfare_payable": 0.002,
        "internal_accts_payable": 0.002,
        "long_term_liabilities_due_one_year": 0.03,
        "housing_revolving_funds": 0.001,
        "other_long_term_liabilities": 0.01,
        "short_term_debt": 0.03,
    },
    "total_equity": {
        "investment_refund": 0.001,
        "unrealised_investment_loss": 0.001,
        "statutory_reserve": 0.05,
        "enterprise_expansion_reserve": 0.005,
        "other_surplus_reserve": 0.01,
        "statutory_welfare_reserve": 0.005,
        "staff_incentive_welfare_reserve": 0.002,
        "capital_reserve": 0.25,
        "surplus_reserve": 0.08,
    },
    "operating_revenue": {
        "sales_discount": 0.002,
        "sales_tax": 0.01,
        "exchange_gains_or_losses": 0.001,
        "asset_depreciation": 0.005,
        "non_operating_revenue": 0.005,
        "non_operating_expense": 0.003,
        "disposal_loss_on_asset": 0.001,
        "income_tax_refund": 0.001,
        "other_operating_income": 0.01,
        "inventory_shrinkage": 0.001,
        "investment_income": 0.01,
        "subsidy_income": 0.005,
        "pnl_adjustment": 0.001,
        "profit_from_ma": 0.001,
        "other_income": 0.005,
        "unrealised_investment_losses": 0.001,
        "non_recurring_profit_and_loss": 0.01,
        "selling_expense": 0.06,
        "ga_expense": 0.06,
        "financing_expense": 0.012,
        "rental_cash": 0.002,
        "refunds_of_vat": 0.003,
        "refunds_of_other_taxes": 0.001,
        "cash_paid_for_rental": 0.002,
        "cash_received_from_disposal_of_investment": 0.02,
        "cash_received_from_dividend": 0.003,
        "cash_received_from_interest": 0.002,
        "cash_paid_for_asset": 0.05,
        "cash_received_from_equity_investors": 0.01,
        "cash_received_from_debt_investors": 0.04,
        "cash_received_from_sales_of_goods": 1.1,
        "refunds_of_taxes": 0.004,
        "cash_from_other_operating_activities": 0.02,
        "cash_paid_for_goods_and_services": 0.72,
        "cash_paid_for_employee": 0.1,
        "cash_paid_for_taxes": 0.05,
        "cash_paid_for_other_operation_activities": 0.04,
        "cash_received_from_disposal_of_asset": 0.003,
        "cash_received_from_other_investment_activities": 0.005,
        "cash_paid_to_acquire_investment": 0.03,
        "cash_paid_for_other_investment_activities": 0.005,
        "cash_received_from_investors": 0.01,
        "cash_received_from_financial_institution_borrows": 0.06,
        "cash_received_from_other_financing_activities": 0.005,
        "cash_paid_for_debt": 0.06,
        "cash_paid_for_dividend_and_interest": 0.02,
        "cash_paid_for_other_financing_activities": 0.005,
    },
}

# Items that many companies do not report: missing for most stocks.
_SPARSE = {
    "capitalized_biological_assets",
    "oil_and_gas_assets",
    "proxy_sale_revenue",
    "housing_revolving_funds",
    "internal_accts_payable",
    "walfare_payable",
    "preferred_stock_dividends",
    "contract_work",
    "fixed_asset_to_be_disposed",
    "enterprise_expansion_reserve",
    "staff_incentive_welfare_reserve",
    "statutory_welfare_reserve",
    "investment_refund",
    "subsidy_receivable",
}


def _yoy(x):
    """Year-on-year change against four periods earlier, NaN without one."""
    out = np.full_like(x, np.nan)
    prev = x[:-4]
    with np.errstate(divide="ignore", invalid="ignore"):
        out[4:] = np.where(prev != 0, (x[4:] - prev) / np.abs(prev), np.nan)
    return out


def _div(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(b != 0, a / b, np.nan)


class _Draws:
    """The random factors the rules draw, in the order they are drawn (the
    generated market depends on that order)."""

    def __init__(self, rng, q, n):
        self.rng, self.q, self.n = rng, q, n

    def wobble(self, scale=0.08):
        return np.exp(self.rng.normal(0.0, scale, (self.q, self.n)))

    def share_of(self, f, total, level):
        per_stock = level * np.exp(self.rng.normal(0.0, 0.5, self.n))
        return f[total] * per_stock * self.wobble()


def derive(core, rng):
    """All financial fields from ``core``: revenue, gross_margin, net_margin,
    tax_rate, total_assets, debt_ratio, current_asset_share,
    current_debt_share, interest_debt_share, short_debt_share, minority_share,
    payout, shares (each (periods, stocks))."""
    q, n = core["revenue"].shape
    draw = _Draws(rng, q, n)
    f = {}
    _totals(f, core, draw)
    _income_statement(f, core, draw)
    _balance_sheet(f, core)
    _cash_flows(f, core)
    _per_share(f, core)
    _ratios(f, core)
    _growth(f)
    return _finish(f, rng, n)


def _totals(f, core, draw):
    """Revenue, assets, liabilities, equity and the items that are shares of them."""
    R = core["revenue"]
    f["operating_revenue"] = R
    A = core["total_assets"]
    f["total_assets"] = A
    L = A * core["debt_ratio"]
    f["total_liabilities"] = L
    E = A - L
    f["total_equity"] = E
    for total in ("total_assets", "total_liabilities", "total_equity", "operating_revenue"):
        for name, level in _SHARES[total].items():
            f[name] = draw.share_of(f, total, level)


def _income_statement(f, core, draw):
    R = f["operating_revenue"]
    f["revenue"] = R + f["other_operating_income"]
    f["cost_of_goods_sold"] = R * (1.0 - core["gross_margin"])
    f["gross_profit"] = R - f["cost_of_goods_sold"]
    net = R * core["net_margin"]
    f["net_profit"] = net
    tax_rate = core["tax_rate"]
    pbt = np.where(net > 0, net / (1.0 - tax_rate), net)
    f["profit_before_tax"] = pbt
    f["income_tax"] = pbt - net
    f["non_operating_net_profit"] = f["non_operating_revenue"] - f["non_operating_expense"]
    f["profit_from_operation"] = pbt - f["non_operating_net_profit"]
    f["operating_expense"] = f["selling_expense"] + f["ga_expense"] + f["financing_expense"]
    f["total_expense"] = f["cost_of_goods_sold"] + f["operating_expense"] + f["sales_tax"]
    f["ebit"] = pbt + f["financing_expense"]
    f["depreciation_and_amortization"] = f["accumulated_depreciation"] * 0.12 + f["intangible_assets"] * 0.08
    f["ebitda"] = f["ebit"] + f["depreciation_and_amortization"]
    minority = core["minority_share"]
    f["net_profit_parent_company"] = net * (1.0 - minority)
    f["adjusted_net_profit"] = net - f["non_recurring_profit_and_loss"]
    f["total_income"] = net * draw.wobble(0.02)
    f["total_income_parent_company"] = f["total_income"] * (1.0 - minority)
    f["total_income_minority"] = f["total_income"] - f["total_income_parent_company"]
    f["ordinary_stock_dividends"] = np.maximum(net, 0.0) * core["payout"]
    f["preferred_stock_dividends"] = np.maximum(net, 0.0) * 0.01 * draw.wobble()


def _balance_sheet(f, core):
    A, L, E = f["total_assets"], f["total_liabilities"], f["total_equity"]
    net = f["net_profit"]
    minority = core["minority_share"]
    f["current_assets"] = A * core["current_asset_share"]
    f["non_current_assets"] = A - f["current_assets"]
    f["current_liabilities"] = L * core["current_debt_share"]
    f["non_current_liabilities"] = L - f["current_liabilities"]
    f["long_term_liabilities"] = f["non_current_liabilities"]
    ibd = L * core["interest_debt_share"]
    f["short_term_loans"] = ibd * core["short_debt_share"]
    f["long_term_loans"] = (ibd - f["short_term_loans"]) * 0.7
    f["bond_payable"] = ibd - f["short_term_loans"] - f["long_term_loans"]
    f["interest_bearing_debt"] = ibd
    f["net_debt"] = ibd - f["cash"]
    f["non_interest_bearing_current_debt"] = f["current_liabilities"] - f["short_term_loans"]
    f["non_interest_bearing_non_current_debt"] = f["non_current_liabilities"] - f["long_term_loans"] - f["bond_payable"]
    f["minority_interest"] = E * minority
    f["equity_parent_company"] = E - f["minority_interest"]
    f["total_equity_and_liabilities"] = L + E
    shares = core["shares"]
    f["paid_in_capital"] = shares
    f["capital"] = shares
    f["undistributed_profit"] = f["equity_parent_company"] - shares - f["capital_reserve"] - f["surplus_reserve"]
    f["retained_earnings"] = f["surplus_reserve"] + f["undistributed_profit"]
    f["retained_profit_at_beginning"] = f["undistributed_profit"] - net * (1 - core["payout"])
    f["profit_available_for_distribution"] = f["retained_profit_at_beginning"] + net
    f["profit_available_for_owner_distribution"] = f["profit_available_for_distribution"] - np.maximum(net, 0.0) * 0.1
    f["net_inventory"] = f["inventory"] - f["inventory_depreciation_reserve"]
    f["net_accts_receivable"] = f["accts_receivable"] - f["bad_debt_reserve"]
    f["net_current_investment"] = f["current_investment"] - f["current_investment_reserve"]
    f["net_long_term_equity_investment"] = f["long_term_equity_investment"] * 0.99
    f["net_long_term_debt_investment"] = f["long_term_debt_investment"] * 0.99
    f["long_term_investment"] = (
        f["long_term_equity_investment"] + f["long_term_debt_investment"] + f["other_long_term_investment"]
    )
    f["net_long_term_investment"] = f["long_term_investment"] - f["provision_long_term_investment"]
    f["net_val_fixed_assets"] = f["cost_fixed_assets"] - f["accumulated_depreciation"]
    f["net_fixed_assets"] = f["net_val_fixed_assets"] - f["depreciation_reserve"]
    f["total_fixed_assets"] = f["net_fixed_assets"] + f["construction_in_progress"]
    f["total_intangible_and_other_assets"] = f["intangible_assets"] + f["goodwill"] + f["long_term_deferred_expenses"]
    f["working_capital"] = f["current_assets"] - f["current_liabilities"]
    f["net_working_capital"] = (f["current_assets"] - f["cash"]) - (f["current_liabilities"] - f["short_term_loans"])
    f["invested_capital"] = E + ibd


def _cash_flows(f, core):
    tax_rate = core["tax_rate"]
    f["cash_from_operating_activities"] = (
        f["cash_received_from_sales_of_goods"] + f["refunds_of_taxes"] + f["cash_from_other_operating_activities"]
    )
    f["cash_paid_for_operation_activities"] = (
        f["cash_paid_for_goods_and_services"]
        + f["cash_paid_for_employee"]
        + f["cash_paid_for_taxes"]
        + f["cash_paid_for_other_operation_activities"]
    )
    ocf = f["cash_from_operating_activities"] - f["cash_paid_for_operation_activities"]
    f["cash_flow_from_operating_activities"] = ocf
    f["cash_received_from_investment_activities"] = (
        f["cash_received_from_disposal_of_investment"]
        + f["cash_received_from_dividend"]
        + f["cash_received_from_interest"]
        + f["cash_received_from_disposal_of_asset"]
        + f["cash_received_from_other_investment_activities"]
    )
    f["cash_paid_for_investment_activities"] = (
        f["cash_paid_for_asset"] + f["cash_paid_to_acquire_investment"] + f["cash_paid_for_other_investment_activities"]
    )
    f["cash_flow_from_investing_activities"] = (
        f["cash_received_from_investment_activities"] - f["cash_paid_for_investment_activities"]
    )
    f["cash_received_from_financing_activities"] = (
        f["cash_received_from_investors"]
        + f["cash_received_from_financial_institution_borrows"]
        + f["cash_received_from_other_financing_activities"]
    )
    f["cash_paid_to_financing_activities"] = (
        f["cash_paid_for_debt"]
        + f["cash_paid_for_dividend_and_interest"]
        + f["cash_paid_for_other_financing_activities"]
    )
    f["cash_flow_from_financing_activities"] = (
        f["cash_received_from_financing_activities"] - f["cash_paid_to_financing_activities"]
    )
    after_tax_interest = f["financing_expense"] * (1.0 - tax_rate)
    f["fcff"] = ocf - f["cash_paid_for_asset"] + after_tax_interest
    f["fcfe"] = (
        f["fcff"] - after_tax_interest + f["cash_received_from_financial_institution_borrows"] - f["cash_paid_for_debt"]
    )


def _per_share(f, core):
    R = f["operating_revenue"]
    shares = core["shares"]
    minority = core["minority_share"]
    ocf = f["cash_flow_from_operating_activities"]
    parent = f["net_profit_parent_company"]
    eps = _div(parent, shares)
    f["earnings_per_share"] = eps
    f["basic_earnings_per_share"] = eps
    f["diluted_earnings_per_share"] = eps * 0.995
    f["fully_diluted_earnings_per_share"] = eps * 0.99
    adj_eps = _div(f["adjusted_net_profit"] * (1.0 - minority), shares)
    f["adjusted_earnings_per_share"] = adj_eps
    f["adjusted_diluted_earnings_per_share"] = adj_eps * 0.995
    f["adjusted_fully_diluted_earnings_per_share"] = adj_eps * 0.99
    f["book_value_per_share"] = _div(f["equity_parent_company"], shares)
    f["operating_cash_flow_per_share"] = _div(ocf, shares)
    f["cash_flow_from_operations_per_share"] = _div(ocf, shares)
    f["operating_total_revenue_per_share"] = _div(f["revenue"], shares)
    f["operating_revenue_per_share"] = _div(R, shares)
    f["capital_reserve_per_share"] = _div(f["capital_reserve"], shares)
    f["earned_reserve_per_share"] = _div(f["surplus_reserve"], shares)
    f["undistributed_profit_per_share"] = _div(f["undistributed_profit"], shares)
    f["retained_earnings_per_share"] = _div(f["retained_earnings"], shares)
    f["ebit_per_share"] = _div(f["ebit"], shares)
    f["free_cash_flow_company_per_share"] = _div(f["fcff"], shares)
    f["free_cash_flow_equity_per_share"] = _div(f["fcfe"], shares)
    f["dividend_per_share"] = _div(f["ordinary_stock_dividends"], shares)


def _ratios(f, core):
    """Returns, margins and structure."""
    R, A, L, E = f["operating_revenue"], f["total_assets"], f["total_liabilities"], f["total_equity"]
    net, pbt = f["net_profit"], f["profit_before_tax"]
    parent = f["net_profit_parent_company"]
    ibd = f["interest_bearing_debt"]
    ocf = f["cash_flow_from_operating_activities"]
    tax_rate, minority = core["tax_rate"], core["minority_share"]
    eq_parent = f["equity_parent_company"]
    roe = _div(parent, eq_parent)
    f["return_on_equity"] = roe
    f["return_on_equity_weighted_average"] = roe * 1.02
    f["return_on_equity_diluted"] = roe
    adj_roe = _div(f["adjusted_net_profit"] * (1.0 - minority), eq_parent)
    f["adjusted_return_on_equity_weighted_average"] = adj_roe * 1.02
    f["adjusted_return_on_equity_diluted"] = adj_roe
    f["adjusted_return_on_equity_average"] = adj_roe * 1.01
    f["annual_return_on_equity"] = roe
    f["return_on_asset"] = _div(f["ebit"], A)
    f["annual_return_on_asset"] = f["return_on_asset"]
    f["return_on_asset_net_profit"] = _div(net, A)
    f["annual_return_on_asset_net_profit"] = f["return_on_asset_net_profit"]
    f["return_on_invested_capital"] = _div(f["ebit"] * (1.0 - tax_rate), f["invested_capital"])
    f["net_profit_margin"] = _div(net, R)
    f["net_profit_to_revenue"] = _div(net, f["revenue"])
    f["gross_profit_margin"] = _div(f["gross_profit"], R)
    f["cost_to_sales"] = _div(f["cost_of_goods_sold"], R)
    f["profit_from_operation_to_revenue"] = _div(f["profit_from_operation"], R)
    f["ebit_to_revenue"] = _div(f["ebit"], R)
    f["expense_to_revenue"] = _div(f["total_expense"], R)
    f["operating_profit_to_profit_before_tax"] = _div(f["profit_from_operation"], pbt)
    f["invesment_profit_to_profit_before_tax"] = _div(f["investment_income"], pbt)
    f["non_operating_profit_to_profit_before_tax"] = _div(f["non_operating_net_profit"], pbt)
    f["income_tax_to_profit_before_tax"] = _div(f["income_tax"], pbt)
    f["adjusted_profit_to_total_profit"] = _div(f["adjusted_net_profit"], pbt)
    f["debt_to_asset_ratio"] = _div(L, A)
    f["debt_to_equity_ratio"] = _div(L, E)
    f["equity_to_debt_ratio"] = _div(E, L)
    f["equity_to_interest_bearing_debt"] = _div(E, ibd)
    f["equity_multiplier"] = _div(A, E)
    f["current_asset_to_total_asset"] = _div(f["current_assets"], A)
    f["non_current_asset_to_total_asset"] = _div(f["non_current_assets"], A)
    f["interest_bearing_debt_to_capital"] = _div(ibd, ibd + E)
    f["current_debt_to_total_debt"] = _div(f["current_liabilities"], L)
    f["non_current_debt_to_total_debt"] = _div(f["non_current_liabilities"], L)
    f["current_ratio"] = _div(f["current_assets"], f["current_liabilities"])
    f["quick_ratio"] = _div(f["current_assets"] - f["inventory"], f["current_liabilities"])
    f["super_quick_ratio"] = _div(
        f["cash"] + f["financial_asset_held_for_trading"] + f["bill_receivable"], f["current_liabilities"]
    )
    f["ebit_to_debt"] = _div(f["ebit"], L)
    f["ocf_to_debt"] = _div(ocf, L)
    f["ocf_to_interest_bearing_debt"] = _div(ocf, ibd)
    f["ocf_to_current_ratio"] = _div(ocf, f["current_liabilities"])
    f["ocf_to_net_debt"] = _div(ocf, f["net_debt"])
    f["time_interest_earned_ratio"] = _div(f["ebit"], f["financing_expense"])
    f["account_payable_turnover_rate"] = _div(f["cost_of_goods_sold"], f["accts_payable"])
    f["account_payable_turnover_days"] = _div(360.0, f["account_payable_turnover_rate"])
    f["account_receivable_turnover_rate"] = _div(R, f["accts_receivable"])
    f["account_receivable_turnover_days"] = _div(360.0, f["account_receivable_turnover_rate"])
    f["inventory_turnover"] = _div(f["cost_of_goods_sold"], f["inventory"])
    f["current_asset_turnover"] = _div(R, f["current_assets"])
    f["fixed_asset_turnover"] = _div(R, f["net_fixed_assets"])
    f["total_asset_turnover"] = _div(R, A)
    f["du_asset_turnover_ratio"] = f["total_asset_turnover"]
    f["du_return_on_equity"] = _div(net, E)
    f["du_equity_multiplier"] = f["equity_multiplier"]
    f["du_profit_margin"] = f["net_profit_margin"]
    f["du_return_on_sales"] = f["ebit_to_revenue"]


def _growth(f):
    """Year-on-year growth."""
    f["inc_revenue"] = _yoy(f["revenue"])
    f["inc_operating_revenue"] = _yoy(f["operating_revenue"])
    f["inc_gross_profit"] = _yoy(f["gross_profit"])
    f["inc_profit_before_tax"] = _yoy(f["profit_before_tax"])
    f["inc_net_profit"] = _yoy(f["net_profit_parent_company"])
    f["inc_adjusted_net_profit"] = _yoy(f["adjusted_net_profit"])
    f["inc_cash_from_operations"] = _yoy(f["cash_flow_from_operating_activities"])
    f["inc_earnings_per_share"] = _yoy(f["earnings_per_share"])
    f["inc_diluted_earnings_per_share"] = _yoy(f["diluted_earnings_per_share"])
    f["inc_return_on_equity"] = _yoy(f["return_on_equity"])
    f["inc_book_per_share"] = _yoy(f["book_value_per_share"])
    f["inc_total_asset"] = _yoy(f["total_assets"])


def _finish(f, rng, n):
    """The fields in their published order; the sparse ones missing for
    about 60 % of the stocks."""
    missing = [name for name in FINANCIAL_FIELDS if name not in f]
    if missing:
        raise RuntimeError("sample financials lack rules for: " + ", ".join(missing))
    absent = rng.random(n) < 0.6
    out = {}
    for name in FINANCIAL_FIELDS:
        values = np.asarray(f[name], dtype=np.float64)
        if name in _SPARSE:
            values = np.where(absent[None, :], np.nan, values)
        out[name] = values
    return out
