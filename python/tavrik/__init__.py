"""tavrik: factors as formulas over daily stock data, evaluated by C++ kernels."""
