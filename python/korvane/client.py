"""The client object through which remote methods are called.

``get_client().execute(method, *args, **kwargs)`` runs one of:

- "get_st_days" (order_book_ids, start_date, end_date): {id: [YYYYMMDD, ...]}
  of the trading days on which each id is ST;
- "get_suspended_days" (order_book_ids, start_date, end_date): {id: [YYYYMMDD,
  ...]} of the trading days on which each listed id did not trade;
- "__internal__index_components" (index_name, start_date, end_date): a list of
  {"trade_date": 'YYYY-MM-DD', "component_ids": [...]}, one per trading date of
  the range on which the index's membership changed.

Dates may be YYYYMMDD integers or any form the other operations accept.
"""

from . import api


class Client:
    _METHODS = {
        "get_st_days": api.st_days,
        "get_suspended_days": api.suspended_days,
        "__internal__index_components": api.index_change_records,
    }

    def execute(self, method, *args, **kwargs):
        try:
            func = self._METHODS[method]
        except (KeyError, TypeError):
            raise ValueError(
                "method: unknown remote method {!r}; known: {}".format(method, ", ".join(sorted(self._METHODS)))
            ) from None
        return func(*args, **kwargs)


_client = Client()


def get_client():
    """The process's client object."""
    return _client
