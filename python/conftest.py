# Lets the tests import lunvo_host from this folder without installing it
# (pytest puts the folder of a conftest.py on sys.path).
