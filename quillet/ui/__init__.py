"""The matching assistant: a local web application over the package, started by `quillet ui`.

`server` serves the page and its requests, `catalog` the images given on the command line,
`recipe` the code and command line that reproduce a search; the page itself is in `static/`.
"""
