"""Factor analysis: data source, winsorisation, neutralisation, charts and the analysis driver."""
