"""Entry points for notebooks."""
