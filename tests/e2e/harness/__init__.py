"""Peers and drivers for running the real agent window end to end.

Standard library only: the fake cloud service, the fake network printer, a W3C WebDriver client
for WebKitWebDriver, the X server and window manager, and the launcher of the program itself.
"""
