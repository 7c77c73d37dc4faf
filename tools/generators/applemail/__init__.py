"""Synthetic Apple Mail libraries: the layout writer, the message maker, the expected results and
the sample and benchmark libraries. The command line is applemail_gen.py beside this package."""
