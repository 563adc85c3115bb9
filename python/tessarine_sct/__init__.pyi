import os
from typing import Any, BinaryIO, Iterator, Literal, Optional, Union, overload

import numpy
import numpy.typing

Source = Union[str, os.PathLike[str], bytes, bytearray, memoryview, BinaryIO]
Destination = Union[str, os.PathLike[str], BinaryIO]
Mode = Literal["native", "rgb"]
Layout = Optional[Literal["unpadded", "padded"]]
Array = numpy.typing.NDArray[numpy.uint8]

class SctError(ValueError):
    message: str
    status: Optional[int]
    status_name: Optional[str]
    path: Optional[Union[str, os.PathLike[str]]]
    reason: Optional[str]
    def __init__(self, message: str, status: Optional[int] = ..., status_name: Optional[str] = ...,
                 path: Optional[Any] = ..., reason: Optional[str] = ...) -> None: ...

class SctWarning(UserWarning): ...

def info(src: Source, *, cmyk_profile: str = ...) -> dict[str, Any]: ...
@overload
def read(src: Source, *, mode: Mode = ..., cmyk_profile: str = ..., partial: bool = ...,
         layout: Layout = ..., with_info: Literal[False] = ...) -> Array: ...
@overload
def read(src: Source, *, mode: Mode = ..., cmyk_profile: str = ..., partial: bool = ...,
         layout: Layout = ..., with_info: Literal[True]) -> tuple[Array, dict[str, Any]]: ...
def write(dst: Destination, array: numpy.typing.ArrayLike, *, title: Optional[Union[str, bytes]] = ...,
          dpi: Optional[Union[float, tuple[float, float]]] = ...) -> None: ...

class SctFile:
    path: Optional[str]
    info: dict[str, Any]
    @property
    def shape(self) -> tuple[int, ...]: ...
    def read(self, *, mode: Mode = ..., partial: bool = ..., layout: Layout = ...) -> Array: ...
    def rows(self, *, mode: Mode = ..., partial: bool = ..., layout: Layout = ...) -> Iterator[Array]: ...
    def close(self) -> None: ...
    def __enter__(self) -> SctFile: ...
    def __exit__(self, *exc: object) -> Literal[False]: ...

def open(src: Source, *, cmyk_profile: str = ...) -> SctFile: ...
