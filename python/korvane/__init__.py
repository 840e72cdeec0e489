"""korvane: market-data client backed by an embedded store."""
