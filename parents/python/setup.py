"""The wheel holds the agent, a native program: it is tagged for this
platform and installed where platform code goes, while its Python code runs
on any Python 3."""
from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class WithAgent(Distribution):
    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    def get_tag(self) -> tuple:
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(distclass=WithAgent, cmdclass={"bdist_wheel": PlatformWheel})
