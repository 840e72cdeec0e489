// tavrik.leaf: data-field leaves, interned by name.
//
// `Factor(name)` hands out one shared `_Factor` per field name from the module dict
// `_factors`; `Pricing` and `Fundamentals` are plain classes whose attributes are the
// interned leaves of the 6 price and 301 fundamental fields.  A leaf carries only its
// public `name`; it hashes like its name and equals any `_Factor` of the same name, so a
// leaf built directly still finds the interned leaf's entry in a set or dict.
#include "common/pyclass.h"
#include "common/pyobj.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

using tavrik::ClassBuilder;
using tavrik::Globals;

namespace {

// Each entry becomes both the attribute name on the class and the name passed to `Factor`, so it
// must be a valid Python identifier to be reachable as Pricing.<name>. The length is taken with
// std::size, so adding a string here is enough to add a field.
constexpr const char* kPricing[] = {"open", "close", "high", "low", "volume", "total_turnover"};

// Field names as the market-data client spells them (typos included), in definition order.
constexpr const char* kFundamentals[] = {
    // 1 to 10
    "num_trades",
    "pe_ratio",
    "pb_ratio",
    "market_cap",
    "a_share_market_val",
    "a_share_market_val_2",
    "ev",
    "ev_2",
    "ev_to_ebit",
    "dividend_yield",
    // 11 to 20
    "pe_ratio_1",
    "peg_ratio",
    "ps_ratio",
    "ebitda",
    "invested_capital",
    "fcff",
    "fcfe",
    "depreciation_and_amortization",
    "adjusted_return_on_equity_average",
    "annual_return_on_equity",
    // 21 to 30
    "annual_return_on_asset",
    "annual_return_on_asset_net_profit",
    "debt_to_equity_ratio",
    "equity_to_debt_ratio",
    "equity_to_interest_bearing_debt",
    "inc_revenue",
    "du_asset_turnover_ratio",
    "earnings_per_share",
    "fully_diluted_earnings_per_share",
    "diluted_earnings_per_share",
    // 31 to 40
    "adjusted_earnings_per_share",
    "adjusted_fully_diluted_earnings_per_share",
    "adjusted_diluted_earnings_per_share",
    "book_value_per_share",
    "operating_cash_flow_per_share",
    "operating_total_revenue_per_share",
    "operating_revenue_per_share",
    "capital_reserve_per_share",
    "earned_reserve_per_share",
    "undistributed_profit_per_share",
    // 41 to 50
    "retained_earnings_per_share",
    "cash_flow_from_operations_per_share",
    "ebit_per_share",
    "free_cash_flow_company_per_share",
    "free_cash_flow_equity_per_share",
    "dividend_per_share",
    "return_on_equity",
    "return_on_equity_weighted_average",
    "return_on_equity_diluted",
    "adjusted_return_on_equity_weighted_average",
    // 51 to 60
    "adjusted_return_on_equity_diluted",
    "return_on_asset",
    "return_on_asset_net_profit",
    "return_on_invested_capital",
    "net_profit_margin",
    "gross_profit_margin",
    "cost_to_sales",
    "net_profit_to_revenue",
    "profit_from_operation_to_revenue",
    "ebit_to_revenue",
    // 61 to 70
    "expense_to_revenue",
    "operating_profit_to_profit_before_tax",
    "invesment_profit_to_profit_before_tax",
    "non_operating_profit_to_profit_before_tax",
    "income_tax_to_profit_before_tax",
    "adjusted_profit_to_total_profit",
    "debt_to_asset_ratio",
    "equity_multiplier",
    "current_asset_to_total_asset",
    "non_current_asset_to_total_asset",
    // 71 to 80
    "interest_bearing_debt_to_capital",
    "current_debt_to_total_debt",
    "non_current_debt_to_total_debt",
    "current_ratio",
    "quick_ratio",
    "super_quick_ratio",
    "ebit_to_debt",
    "ocf_to_debt",
    "ocf_to_interest_bearing_debt",
    "ocf_to_current_ratio",
    // 81 to 90
    "ocf_to_net_debt",
    "time_interest_earned_ratio",
    "account_payable_turnover_rate",
    "account_payable_turnover_days",
    "account_receivable_turnover_days",
    "inventory_turnover",
    "account_receivable_turnover_rate",
    "current_asset_turnover",
    "fixed_asset_turnover",
    "total_asset_turnover",
    // 91 to 100
    "inc_earnings_per_share",
    "inc_diluted_earnings_per_share",
    "inc_operating_revenue",
    "inc_gross_profit",
    "inc_profit_before_tax",
    "inc_net_profit",
    "inc_adjusted_net_profit",
    "inc_cash_from_operations",
    "inc_return_on_equity",
    "inc_book_per_share",
    // 101 to 110
    "inc_total_asset",
    "du_return_on_equity",
    "du_equity_multiplier",
    "du_profit_margin",
    "du_return_on_sales",
    "non_recurring_profit_and_loss",
    "adjusted_net_profit",
    "ebit",
    "working_capital",
    "net_working_capital",
    // 111 to 120
    "retained_earnings",
    "interest_bearing_debt",
    "net_debt",
    "non_interest_bearing_current_debt",
    "non_interest_bearing_non_current_debt",
    "non_operating_net_profit",
    "other_operating_income",
    "inventory_shrinkage",
    "operating_expense",
    "investment_income",
    // 121 to 130
    "subsidy_income",
    "pnl_adjustment",
    "profit_from_ma",
    "retained_profit_at_beginning",
    "profit_available_for_distribution",
    "statutory_welfare_reserve",
    "staff_incentive_welfare_reserve",
    "profit_available_for_owner_distribution",
    "preferred_stock_dividends",
    "ordinary_stock_dividends",
    // 131 to 140
    "revenue",
    "operating_revenue",
    "sales_discount",
    "total_expense",
    "cost_of_goods_sold",
    "sales_tax",
    "gross_profit",
    "selling_expense",
    "ga_expense",
    "financing_expense",
    // 141 to 150
    "exchange_gains_or_losses",
    "asset_depreciation",
    "profit_from_operation",
    "non_operating_revenue",
    "non_operating_expense",
    "disposal_loss_on_asset",
    "profit_before_tax",
    "income_tax",
    "unrealised_investment_losses",
    "income_tax_refund",
    // 151 to 160
    "net_profit",
    "net_profit_parent_company",
    "enterprise_expansion_reserve",
    "other_surplus_reserve",
    "basic_earnings_per_share",
    "other_income",
    "total_income",
    "total_income_parent_company",
    "total_income_minority",
    "cash",
    // 161 to 170
    "financial_asset_held_for_trading",
    "cash_equivalent",
    "bill_receivable",
    "devidend_receivable",
    "interest_receivable",
    "bad_debt_reserve",
    "prepayment",
    "subsidy_receivable",
    "prepaid_tax",
    "inventory",
    // 171 to 180
    "deferred_expense",
    "contract_work",
    "long_term_debt_due_one_year",
    "non_current_debt_due_one_year",
    "other_current_assets",
    "current_assets",
    "financial_asset_available_for_sale",
    "financial_asset_hold_to_maturity",
    "real_estate_investment",
    "long_term_equity_investment",
    // 181 to 190
    "long_term_receivables",
    "net_long_term_equity_investment",
    "engineer_material",
    "construction_in_progress",
    "fixed_asset_to_be_disposed",
    "capitalized_biological_assets",
    "oil_and_gas_assets",
    "intangible_assets",
    "impairment_intangible_assets",
    "goodwill",
    // 191 to 200
    "long_term_deferred_expenses",
    "deferred_income_tax_assets",
    "other_non_current_assets",
    "non_current_assets",
    "total_assets",
    "short_term_loans",
    "financial_liabilities",
    "notes_payable",
    "accts_payable",
    "advance_from_customers",
    // 201 to 210
    "proxy_sale_revenue",
    "payroll_payable",
    "dividend_payable",
    "tax_payable",
    "interest_payable",
    "other_fees_payable",
    "other_payable",
    "short_term_debt",
    "accrued_expense",
    "estimated_liabilities",
    // 211 to 220
    "deferred_income",
    "other_current_liabilities",
    "current_liabilities",
    "long_term_loans",
    "bond_payable",
    "long_term_payable",
    "grants_received",
    "deferred_income_tax_liabilities",
    "other_non_current_liabilities",
    "non_current_liabilities",
    // 221 to 230
    "total_liabilities",
    "paid_in_capital",
    "investment_refund",
    "capital_reserve",
    "surplus_reserve",
    "unrealised_investment_loss",
    "undistributed_profit",
    "equity_parent_company",
    "total_equity",
    "minority_interest",
    // 231 to 240
    "total_equity_and_liabilities",
    "provision",
    "deferred_revenue",
    "current_investment",
    "current_investment_reserve",
    "net_current_investment",
    "accts_receivable",
    "other_accts_receivable",
    "net_accts_receivable",
    "other_receivables",
    // 241 to 250
    "inventory_depreciation_reserve",
    "net_inventory",
    "long_term_debt_investment",
    "other_long_term_investment",
    "long_term_investment",
    "provision_long_term_investment",
    "net_long_term_debt_investment",
    "net_long_term_investment",
    "cost_fixed_assets",
    "accumulated_depreciation",
    // 251 to 260
    "net_val_fixed_assets",
    "depreciation_reserve",
    "net_fixed_assets",
    "total_fixed_assets",
    "deferred_charges",
    "other_long_term_assets",
    "total_intangible_and_other_assets",
    "walfare_payable",
    "internal_accts_payable",
    "long_term_liabilities_due_one_year",
    // 261 to 270
    "housing_revolving_funds",
    "other_long_term_liabilities",
    "long_term_liabilities",
    "statutory_reserve",
    "rental_cash",
    "refunds_of_vat",
    "refunds_of_other_taxes",
    "cash_paid_for_rental",
    "cash_received_from_disposal_of_investment",
    "cash_received_from_dividend",
    // 271 to 280
    "cash_received_from_interest",
    "cash_paid_for_asset",
    "cash_received_from_equity_investors",
    "cash_received_from_debt_investors",
    "cash_received_from_sales_of_goods",
    "refunds_of_taxes",
    "cash_from_other_operating_activities",
    "cash_from_operating_activities",
    "cash_paid_for_goods_and_services",
    "cash_paid_for_employee",
    // 281 to 290
    "cash_paid_for_taxes",
    "cash_paid_for_other_operation_activities",
    "cash_paid_for_operation_activities",
    "cash_flow_from_operating_activities",
    "cash_received_from_disposal_of_asset",
    "cash_received_from_other_investment_activities",
    "cash_received_from_investment_activities",
    "cash_paid_to_acquire_investment",
    "cash_paid_for_other_investment_activities",
    "cash_paid_for_investment_activities",
    // 291 to 300
    "cash_flow_from_investing_activities",
    "cash_received_from_investors",
    "cash_received_from_financial_institution_borrows",
    "cash_received_from_other_financing_activities",
    "cash_received_from_financing_activities",
    "cash_paid_for_debt",
    "cash_paid_for_dividend_and_interest",
    "cash_paid_for_other_financing_activities",
    "cash_paid_to_financing_activities",
    "cash_flow_from_financing_activities",
    // 301 to 301
    "capital",
};

// Defines the leaf that stands for one named data field. It holds no data and does not check the
// name: a field that does not exist shows up only when `get_series` asks the data source for it.
void define_leaf_class(py::module_& m, const Globals& g) {
    // `name` is an ordinary attribute that hash, equality and `get_series` read afresh each time.
    // It must not be changed once the leaf is in use: the object is shared by everyone who asked
    // for that name, and a set or dict holding it would look under the wrong hash.
    ClassBuilder(m, "_Factor", {g["LeafFactor"]})
        .init([](py::object self, py::object name) { self.attr("name") = name; }, py::arg("name"))
        .method("__hash__", [](py::object self) { return py::int_(py::hash(self.attr("name"))); })
        .method("__repr__",
                [](py::object self) { return py::str("Factor({!r})").format(self.attr("name")); })
        .method(
            "get_series",
            [](py::object self, py::object data_source, py::object order_book_id,
               py::object end_date, py::object length) {
                // The data source expects the instrument first and the field name second, all by
                // position. Its answer is passed back untouched, so length and type are up to the
                // data source, and its errors reach the caller.
                return data_source.attr("get_factor")(order_book_id, self.attr("name"), end_date,
                                                      length);
            },
            py::arg("data_source"), py::arg("order_book_id"), py::arg("end_date"),
            py::arg("length"))
        .method(
            "__eq__",
            [g](py::object self, py::object other) -> py::object {
                // Equality answers directly instead of building a node, because sets and dicts
                // depend on it to find a leaf. `leaf == 5` is thus plain False, while `leaf < 5`
                // is a factor. `!=` still comes from AbstractFactor and builds a node, so to test
                // for a different leaf write `not (a == b)`.
                if (!g.isinstance(other, "_Factor")) {
                    return py::bool_(false);
                }
                // The other leaf's name on the left; its answer is returned as given.
                return tavrik::rich_compare(other.attr("name"), self.attr("name"), Py_EQ);
            },
            py::arg("other"))
        .finish();
}

// The interning factory.  The table is the module attribute `_factors`: a leaf is created
// only when the lookup raises KeyError (any other lookup error, such as an unhashable
// name, propagates and stores nothing), and it is entered with dict.setdefault, so two
// threads racing on a new name still end up sharing one leaf.
py::object intern_leaf(const Globals& g, py::object name) {
    // The table is fetched from the module on every call, so replacing `_factors` takes effect at
    // once. This is also why the code below does not assume that it is a plain dict.
    py::object table = g["_factors"];
    // Unlike PyDict_GetItem, this returns a new reference and leaves the error set on failure. The
    // reference is therefore stolen below, and the kind of error can be examined. Names that
    // compare equal share an entry: Factor(1) and Factor(1.0) give the same leaf, carrying
    // whichever name came first.
    PyObject* found = PyObject_GetItem(table.ptr(), name.ptr());
    if (found != nullptr) {
        return py::reinterpret_steal<py::object>(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
        // The exception object takes over the pending Python error, so the caller sees the
        // original one, for example the TypeError for a list used as name.
        throw py::error_already_set();
    }
    // The KeyError has done its work. It has to be cleared before the next call into Python, which
    // must not start with an error still pending.
    PyErr_Clear();
    // Creating the leaf runs Python code, during which another thread may enter the same name.
    // Until it is stored below, this leaf is only a candidate.
    py::object leaf = g["_Factor"](name);
    // Only an exact dict takes the direct route, because the C call would bypass a `__setitem__`
    // or `setdefault` overridden in a subclass.
    if (PyDict_CheckExact(table.ptr())) {
        // Looks up and inserts in one step. If threads A and B both miss "close" and A stores
        // first, B gets A's leaf back here and its own candidate is dropped on return.
        PyObject* kept = PyDict_SetDefault(table.ptr(), name.ptr(), leaf.ptr());  // borrowed
        if (kept == nullptr) {
            throw py::error_already_set();
        }
        // The dict owns the reference it handed back, so the result needs one of its own. Stealing
        // it would leave the count one short and could free the leaf while it is still in the
        // table.
        return py::reinterpret_borrow<py::object>(kept);
    }
    // Any other mapping gets ordinary item assignment, which runs its own `__setitem__`.
    table[name] = leaf;
    return leaf;
}

// Shown by Python's help() for `Factor`. The prefix and suffix forms it describes are not
// interpreted in this module: the name goes to the data source's `get_factor` exactly as written.
const char* const kFactorDoc =
    "基础叶子节点因子\n\n"
    ":param name: str, 因子名称, 可以是:\n\n"
    "    - 价格字段: open, close, high, low, volume, total_turnover, 默认为后复权;\n"
    "      加上后缀 _unadjusted 表示不复权数据, 如 close_unadjusted\n"
    "    - 财务字段: 如 num_trades, pb_ratio, pe_ratio, market_cap 等\n"
    "    - 私有字段: private.<字段名>\n\n"
    "注意: 财务字段的名称可以通过 korvane.get_all_factor_names() 获取\n";

// Builds a class that serves only as a list of names: its attributes are set on the class itself,
// so Pricing.close works without creating an instance. The array comes in as pointer and length,
// which lets one function serve tables of different sizes.
void define_namespace(py::module_& m, const Globals& g, const char* cls_name,
                      const char* const* names, std::size_t count) {
    ClassBuilder cls(m, cls_name);
    // Goes through the public `Factor` rather than creating `_Factor` objects directly. That way
    // the leaves land in the shared table, and Pricing.close is the very object that
    // Factor("close") returns later.
    py::object factor = g["Factor"];
    for (std::size_t i = 0; i < count; ++i) {
        // An attribute has to be added before finish() is called on the builder. A name listed
        // twice would do no harm to sharing, since the second lookup returns the leaf made by the
        // first.
        cls.attr(names[i], factor(names[i]));
    }
    cls.finish();
}

}  // namespace

// The steps below form a chain: base class, leaf class, table, factory, then the two classes of
// fields. Each one uses what was set up before it, so they cannot be reordered freely.
PYBIND11_MODULE(leaf, m) {
    // Importing the interface module runs its whole setup first, including its own imports. The
    // class is stored here because `_Factor` looks up its base by name in this module.
    m.attr("LeafFactor") = py::module_::import("tavrik.interface").attr("LeafFactor");
    // A star import brings in just these three names. `_Factor`, `_factors` and the LeafFactor
    // copied in above remain reachable as attributes of the module.
    m.attr("__all__") = py::list(py::make_tuple("Pricing", "Fundamentals", "Factor"));

    // Made while `_Factor`, `_factors` and `Factor` are still undefined. That works because `g`
    // resolves a name when it is asked for, not when it is created.
    const Globals g(m);
    define_leaf_class(m, g);
    // Must exist before the first call of `Factor`, which happens already during this setup, when
    // the field classes are filled. By the end of the import the table holds the leaves of all the
    // listed fields.
    m.attr("_factors") = py::dict();
    // The lambda keeps its own copy of `g`, since the local one ends with this function. The name
    // can only be given by position: Factor(name="close") raises TypeError.
    m.def(
        "Factor", [g](py::object name) { return intern_leaf(g, name); }, py::arg("name"),
        py::pos_only(), kFactorDoc);
    // Runs after `Factor` is defined, because define_namespace calls it once for every name in the
    // table. All these leaves are therefore created at import, and later calls with the same names
    // only look them up.
    define_namespace(m, g, "Pricing", kPricing, std::size(kPricing));
    define_namespace(m, g, "Fundamentals", kFundamentals, std::size(kFundamentals));
}
