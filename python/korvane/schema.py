"""Tables of a korvane store and the catalogue of fields the client serves.

A store is one DuckDB database file holding the tables below.  Keys are noted
in each table's comment; the builder checks them when it writes a store.

Periods (industries, index_members, st_periods) are half open: a row applies
from ``start_date`` (inclusive) up to the day before ``end_date``; an
``end_date`` of NULL means the row still applies.  ``de_listed_date`` of an
instrument follows the same rule: it is the first day the instrument is no
longer listed.
"""

FORMAT_VERSION = "1"

#: Every field that the factor library's ``Fundamentals`` namespace names, in
#: its order.  Spellings are the established field names and stay as they are.
FUNDAMENTAL_FIELDS = (
    'num_trades', 'pe_ratio', 'pb_ratio', 'market_cap', 'a_share_market_val',
    'a_share_market_val_2', 'ev', 'ev_2', 'ev_to_ebit', 'dividend_yield', 'pe_ratio_1',
    'peg_ratio', 'ps_ratio', 'ebitda', 'invested_capital', 'fcff', 'fcfe',
    'depreciation_and_amortization', 'adjusted_return_on_equity_average',
    'annual_return_on_equity', 'annual_return_on_asset', 'annual_return_on_asset_net_profit',
    'debt_to_equity_ratio', 'equity_to_debt_ratio', 'equity_to_interest_bearing_debt',
    'inc_revenue', 'du_asset_turnover_ratio', 'earnings_per_share',
    'fully_diluted_earnings_per_share', 'diluted_earnings_per_share',
    'adjusted_earnings_per_share', 'adjusted_fully_diluted_earnings_per_share',
    'adjusted_diluted_earnings_per_share', 'book_value_per_share',
    'operating_cash_flow_per_share', 'operating_total_revenue_per_share',
    'operating_revenue_per_share', 'capital_reserve_per_share', 'earned_reserve_per_share',
    'undistributed_profit_per_share', 'retained_earnings_per_share',
    'cash_flow_from_operations_per_share', 'ebit_per_share', 'free_cash_flow_company_per_share',
    'free_cash_flow_equity_per_share', 'dividend_per_share', 'return_on_equity',
    'return_on_equity_weighted_average', 'return_on_equity_diluted',
    'adjusted_return_on_equity_weighted_average', 'adjusted_return_on_equity_diluted',
    'return_on_asset', 'return_on_asset_net_profit', 'return_on_invested_capital',
    'net_profit_margin', 'gross_profit_margin', 'cost_to_sales', 'net_profit_to_revenue',
    'profit_from_operation_to_revenue', 'ebit_to_revenue', 'expense_to_revenue',
    'operating_profit_to_profit_before_tax', 'invesment_profit_to_profit_before_tax',
    'non_operating_profit_to_profit_before_tax', 'income_tax_to_profit_before_tax',
    'adjusted_profit_to_total_profit', 'debt_to_asset_ratio', 'equity_multiplier',
    'current_asset_to_total_asset', 'non_current_asset_to_total_asset',
    'interest_bearing_debt_to_capital', 'current_debt_to_total_debt',
    'non_current_debt_to_total_debt', 'current_ratio', 'quick_ratio', 'super_quick_ratio',
    'ebit_to_debt', 'ocf_to_debt', 'ocf_to_interest_bearing_debt', 'ocf_to_current_ratio',
    'ocf_to_net_debt', 'time_interest_earned_ratio', 'account_payable_turnover_rate',
    'account_payable_turnover_days', 'account_receivable_turnover_days', 'inventory_turnover',
    'account_receivable_turnover_rate', 'current_asset_turnover', 'fixed_asset_turnover',
    'total_asset_turnover', 'inc_earnings_per_share', 'inc_diluted_earnings_per_share',
    'inc_operating_revenue', 'inc_gross_profit', 'inc_profit_before_tax', 'inc_net_profit',
    'inc_adjusted_net_profit', 'inc_cash_from_operations', 'inc_return_on_equity',
    'inc_book_per_share', 'inc_total_asset', 'du_return_on_equity', 'du_equity_multiplier',
    'du_profit_margin', 'du_return_on_sales', 'non_recurring_profit_and_loss',
    'adjusted_net_profit', 'ebit', 'working_capital', 'net_working_capital', 'retained_earnings',
    'interest_bearing_debt', 'net_debt', 'non_interest_bearing_current_debt',
    'non_interest_bearing_non_current_debt', 'non_operating_net_profit', 'other_operating_income',
    'inventory_shrinkage', 'operating_expense', 'investment_income', 'subsidy_income',
    'pnl_adjustment', 'profit_from_ma', 'retained_profit_at_beginning',
    'profit_available_for_distribution', 'statutory_welfare_reserve',
    'staff_incentive_welfare_reserve', 'profit_available_for_owner_distribution',
    'preferred_stock_dividends', 'ordinary_stock_dividends', 'revenue', 'operating_revenue',
    'sales_discount', 'total_expense', 'cost_of_goods_sold', 'sales_tax', 'gross_profit',
    'selling_expense', 'ga_expense', 'financing_expense', 'exchange_gains_or_losses',
    'asset_depreciation', 'profit_from_operation', 'non_operating_revenue',
    'non_operating_expense', 'disposal_loss_on_asset', 'profit_before_tax', 'income_tax',
    'unrealised_investment_losses', 'income_tax_refund', 'net_profit',
    'net_profit_parent_company', 'enterprise_expansion_reserve', 'other_surplus_reserve',
    'basic_earnings_per_share', 'other_income', 'total_income', 'total_income_parent_company',
    'total_income_minority', 'cash', 'financial_asset_held_for_trading', 'cash_equivalent',
    'bill_receivable', 'devidend_receivable', 'interest_receivable', 'bad_debt_reserve',
    'prepayment', 'subsidy_receivable', 'prepaid_tax', 'inventory', 'deferred_expense',
    'contract_work', 'long_term_debt_due_one_year', 'non_current_debt_due_one_year',
    'other_current_assets', 'current_assets', 'financial_asset_available_for_sale',
    'financial_asset_hold_to_maturity', 'real_estate_investment', 'long_term_equity_investment',
    'long_term_receivables', 'net_long_term_equity_investment', 'engineer_material',
    'construction_in_progress', 'fixed_asset_to_be_disposed', 'capitalized_biological_assets',
    'oil_and_gas_assets', 'intangible_assets', 'impairment_intangible_assets', 'goodwill',
    'long_term_deferred_expenses', 'deferred_income_tax_assets', 'other_non_current_assets',
    'non_current_assets', 'total_assets', 'short_term_loans', 'financial_liabilities',
    'notes_payable', 'accts_payable', 'advance_from_customers', 'proxy_sale_revenue',
    'payroll_payable', 'dividend_payable', 'tax_payable', 'interest_payable',
    'other_fees_payable', 'other_payable', 'short_term_debt', 'accrued_expense',
    'estimated_liabilities', 'deferred_income', 'other_current_liabilities',
    'current_liabilities', 'long_term_loans', 'bond_payable', 'long_term_payable',
    'grants_received', 'deferred_income_tax_liabilities', 'other_non_current_liabilities',
    'non_current_liabilities', 'total_liabilities', 'paid_in_capital', 'investment_refund',
    'capital_reserve', 'surplus_reserve', 'unrealised_investment_loss', 'undistributed_profit',
    'equity_parent_company', 'total_equity', 'minority_interest', 'total_equity_and_liabilities',
    'provision', 'deferred_revenue', 'current_investment', 'current_investment_reserve',
    'net_current_investment', 'accts_receivable', 'other_accts_receivable',
    'net_accts_receivable', 'other_receivables', 'inventory_depreciation_reserve',
    'net_inventory', 'long_term_debt_investment', 'other_long_term_investment',
    'long_term_investment', 'provision_long_term_investment', 'net_long_term_debt_investment',
    'net_long_term_investment', 'cost_fixed_assets', 'accumulated_depreciation',
    'net_val_fixed_assets', 'depreciation_reserve', 'net_fixed_assets', 'total_fixed_assets',
    'deferred_charges', 'other_long_term_assets', 'total_intangible_and_other_assets',
    'walfare_payable', 'internal_accts_payable', 'long_term_liabilities_due_one_year',
    'housing_revolving_funds', 'other_long_term_liabilities', 'long_term_liabilities',
    'statutory_reserve', 'rental_cash', 'refunds_of_vat', 'refunds_of_other_taxes',
    'cash_paid_for_rental', 'cash_received_from_disposal_of_investment',
    'cash_received_from_dividend', 'cash_received_from_interest', 'cash_paid_for_asset',
    'cash_received_from_equity_investors', 'cash_received_from_debt_investors',
    'cash_received_from_sales_of_goods', 'refunds_of_taxes',
    'cash_from_other_operating_activities', 'cash_from_operating_activities',
    'cash_paid_for_goods_and_services', 'cash_paid_for_employee', 'cash_paid_for_taxes',
    'cash_paid_for_other_operation_activities', 'cash_paid_for_operation_activities',
    'cash_flow_from_operating_activities', 'cash_received_from_disposal_of_asset',
    'cash_received_from_other_investment_activities', 'cash_received_from_investment_activities',
    'cash_paid_to_acquire_investment', 'cash_paid_for_other_investment_activities',
    'cash_paid_for_investment_activities', 'cash_flow_from_investing_activities',
    'cash_received_from_investors', 'cash_received_from_financial_institution_borrows',
    'cash_received_from_other_financing_activities', 'cash_received_from_financing_activities',
    'cash_paid_for_debt', 'cash_paid_for_dividend_and_interest',
    'cash_paid_for_other_financing_activities', 'cash_paid_to_financing_activities',
    'cash_flow_from_financing_activities', 'capital',
)

#: Daily valuation fields (table ``valuations``).
VALUATION_FIELDS = (
    "market_cap", "a_share_market_val", "a_share_market_val_2", "pe_ratio", "pe_ratio_1",
    "pb_ratio", "ps_ratio", "peg_ratio", "ev", "ev_2", "ev_to_ebit", "dividend_yield",
)

#: Share capital, daily (table ``valuations``), also served by ``get_factor``.
SHARE_FIELDS = ("total_shares", "a_shares", "float_a_shares")

#: Fields of a daily price row (table ``prices``), unadjusted.
PRICE_FIELDS = ("open", "close", "high", "low", "volume", "total_turnover", "num_trades")

#: Fields of financial reports (table ``financials``): every fundamental field
#: that is neither a price field nor a daily valuation field.
FINANCIAL_FIELDS = tuple(f for f in FUNDAMENTAL_FIELDS
                         if f not in PRICE_FIELDS and f not in VALUATION_FIELDS)

STYLE_FACTORS = (
    "beta", "book_to_price", "earnings_yield", "growth", "leverage", "liquidity",
    "momentum", "non_linear_size", "residual_volatility", "size",
)

INDUSTRY_SOURCES = ("sws", "citics", "citics_2019", "jy")

#: Other spellings accepted for an industry source.
INDUSTRY_SOURCE_ALIASES = {"gildata": "jy"}

ADJUST_TYPES = ("none", "pre", "post", "pre_volume", "post_volume")


def _cols(*names, type_="DOUBLE"):
    return [(n, type_) for n in names]


# name -> (comment, [(column, SQL type)], required columns, sort key)
TABLES = {
    "meta": (
        "Key/value facts about the store: format_version, origin, generator settings.",
        [("key", "VARCHAR"), ("value", "VARCHAR")],
        ("key", "value"), ("key",)),
    "calendar": (
        "Trading days, one row per day. Key: date.",
        [("date", "DATE")],
        ("date",), ("date",)),
    "instruments": (
        "One row per instrument. Key: order_book_id. type is 'CS' for common stocks "
        "and 'INDX' for indexes. listed_date NULL: not yet listed; de_listed_date NULL: "
        "still listed, else the first day it is no longer listed.",
        [("order_book_id", "VARCHAR"), ("symbol", "VARCHAR"), ("type", "VARCHAR"),
         ("exchange", "VARCHAR"), ("listed_date", "DATE"), ("de_listed_date", "DATE")],
        ("order_book_id",), ("order_book_id",)),
    "prices": (
        "Daily bars, unadjusted, one row per instrument and traded or suspended day. "
        "Key: (order_book_id, date). volume in shares, total_turnover in currency. "
        "adj_factor is the cumulative post-adjustment factor: post-adjusted price = "
        "price * adj_factor, post-adjusted volume = volume / adj_factor. A suspended "
        "day has volume 0 or no row.",
        [("order_book_id", "VARCHAR"), ("date", "DATE")]
        + _cols(*PRICE_FIELDS) + [("adj_factor", "DOUBLE")],
        ("order_book_id", "date", "close"), ("order_book_id", "date")),
    "valuations": (
        "Daily valuation and share capital. Key: (order_book_id, date). Share counts "
        "in shares.",
        [("order_book_id", "VARCHAR"), ("date", "DATE")]
        + _cols(*VALUATION_FIELDS) + _cols(*SHARE_FIELDS),
        ("order_book_id", "date"), ("order_book_id", "date")),
    "financials": (
        "Financial reports, one row per instrument and report period. Key: "
        "(order_book_id, end_date). end_date is the period end, announce_date the day "
        "the report became public; a query on day d sees the latest report announced "
        "on or before d.",
        [("order_book_id", "VARCHAR"), ("end_date", "DATE"), ("announce_date", "DATE")]
        + _cols(*FINANCIAL_FIELDS),
        ("order_book_id", "end_date", "announce_date"), ("order_book_id", "end_date")),
    "industries": (
        "Level-1 industry of an instrument per classification source (sws, citics, "
        "citics_2019, jy) over a period [start_date, end_date).",
        [("source", "VARCHAR"), ("order_book_id", "VARCHAR"),
         ("first_industry_code", "VARCHAR"), ("first_industry_name", "VARCHAR"),
         ("start_date", "DATE"), ("end_date", "DATE")],
        ("source", "order_book_id", "first_industry_name"),
        ("source", "order_book_id", "start_date")),
    "index_members": (
        "Index membership: order_book_id belongs to index_code over [start_date, end_date).",
        [("index_code", "VARCHAR"), ("order_book_id", "VARCHAR"),
         ("start_date", "DATE"), ("end_date", "DATE")],
        ("index_code", "order_book_id", "start_date"),
        ("index_code", "order_book_id", "start_date")),
    "st_periods": (
        "Special treatment (ST) periods: order_book_id is ST over [start_date, end_date).",
        [("order_book_id", "VARCHAR"), ("start_date", "DATE"), ("end_date", "DATE")],
        ("order_book_id", "start_date"), ("order_book_id", "start_date")),
    "style_exposures": (
        "Daily exposures to the style factors, cross-sectionally standardised. Key: "
        "(order_book_id, date).",
        [("order_book_id", "VARCHAR"), ("date", "DATE")] + _cols(*STYLE_FACTORS),
        ("order_book_id", "date"), ("order_book_id", "date")),
}

#: Tables whose rows are keyed by (order_book_id, date) and are read as panels.
DAILY_TABLES = ("prices", "valuations", "style_exposures")

#: Field name -> table for ``get_factor``.
FACTOR_FIELD_TABLE = {"num_trades": "prices", "total_turnover": "prices"}
FACTOR_FIELD_TABLE.update((f, "valuations") for f in VALUATION_FIELDS + SHARE_FIELDS)
FACTOR_FIELD_TABLE.update((f, "financials") for f in FINANCIAL_FIELDS)


def table_columns(table):
    """Column names of ``table`` in order."""
    return [c for c, _ in TABLES[table][1]]


def ddl(table):
    """CREATE TABLE statement for ``table`` (names are our own constants)."""
    comment, cols, _, _ = TABLES[table]
    body = ", ".join('"%s" %s' % (c, t) for c, t in cols)
    return 'CREATE TABLE "%s" (%s)' % (table, body)
